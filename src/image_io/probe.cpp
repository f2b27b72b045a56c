#include "image_io/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <streambuf>

#include "image_io/direct_decode.h"

namespace vesk {

namespace {

bool readBytes(std::istream& in, unsigned char* bytes, const std::size_t count) {
    in.read(reinterpret_cast<char*>(bytes), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in.gcount()) == count;
}

std::uint64_t bigEndian(const unsigned char* bytes, const int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; i++) value = value << 8 | bytes[i];
    return value;
}

// The image header must be the first chunk, so its size fields sit at a fixed place.
std::optional<ImageSize> readPngSize(std::istream& in) {
    unsigned char chunk[16];
    if (!readBytes(in, chunk, sizeof chunk)) return std::nullopt;
    if (chunk[4] != 'I' || chunk[5] != 'H' || chunk[6] != 'D' || chunk[7] != 'R') return std::nullopt;
    return ImageSize{bigEndian(chunk + 8, 4), bigEndian(chunk + 12, 4)};
}

// Finds the next marker the way the JPEG decoder does: bytes up to a 0xFF are
// skipped as garbage, fill bytes 0xFF are skipped, and 0xFF 0x00 is data.
std::optional<int> nextJpegMarker(std::istream& in) {
    for (;;) {
        int c = in.get();
        while (c != EOF && c != 0xFF) c = in.get();
        while (c == 0xFF) c = in.get();
        if (c == EOF) return std::nullopt;
        if (c != 0) return c;
    }
}

bool isStartOfFrame(const int marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments up to the first frame header; the frame size is
// what the decoder allocates for, and an embedded thumbnail is skipped with its segment.
std::optional<ImageSize> readJpegSize(std::istream& in) {
    for (;;) {
        const std::optional<int> marker = nextJpegMarker(in);
        if (!marker || *marker == 0xD9 || *marker == 0xDA) return std::nullopt;
        if (*marker == 0x01 || *marker == 0xD8 || (*marker >= 0xD0 && *marker <= 0xD7)) continue;
        unsigned char length[2];
        if (!readBytes(in, length, 2)) return std::nullopt;
        const std::uint64_t size = bigEndian(length, 2);
        if (size < 2) return std::nullopt;
        if (isStartOfFrame(*marker)) {
            unsigned char frame[5];
            if (size < 2 + sizeof frame || !readBytes(in, frame, sizeof frame)) return std::nullopt;
            const ImageSize declared{bigEndian(frame + 3, 2), bigEndian(frame + 1, 2)};
            if (declared.height == 0) return std::nullopt;
            return declared;
        }
        in.ignore(static_cast<std::streamsize>(size - 2));
        if (static_cast<std::uint64_t>(in.gcount()) != size - 2) return std::nullopt;
    }
}

std::uint64_t littleEndian(const unsigned char* bytes, const int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; i--) value = value << 8 | bytes[i];
    return value;
}

// The decoder reads the first image file directory; its width and length
// tags give the size, whatever the compression. A BigTIFF file (version 43)
// has 8-byte offsets and counts, and 20-byte entries.
std::optional<ImageSize> readTiffSize(std::istream& in, const unsigned char* header) {
    const bool bigEndianOrder = header[0] == 'M';
    const auto number = [bigEndianOrder](const unsigned char* bytes, const int count) {
        return bigEndianOrder ? bigEndian(bytes, count) : littleEndian(bytes, count);
    };
    const bool big = number(header + 2, 2) == 43;
    std::uint64_t directory = number(header + 4, 4);
    if (big) {
        unsigned char offset[8];
        if (number(header + 4, 2) != 8 || number(header + 6, 2) != 0 || !readBytes(in, offset, 8))
            return std::nullopt;
        directory = number(offset, 8);
    }
    in.seekg(static_cast<std::streamoff>(directory));
    const int countBytes = big ? 8 : 2;
    const int entryBytes = big ? 20 : 12;
    const int valueBytes = big ? 8 : 4;
    unsigned char count[8];
    if (!in || !readBytes(in, count, countBytes)) return std::nullopt;
    std::optional<std::uint64_t> width, height;
    for (std::uint64_t entry = 0; entry < number(count, countBytes); entry++) {
        unsigned char field[20];
        if (!readBytes(in, field, entryBytes)) return std::nullopt;
        const std::uint64_t tag = number(field, 2);
        const std::uint64_t type = number(field + 2, 2);
        if (tag != 256 && tag != 257) continue;
        const unsigned char* value = field + 4 + valueBytes;
        if (number(field + 4, valueBytes) != 1 || (type != 3 && type != 4 && !(big && type == 16)))
            return std::nullopt;
        // Like the decoder, the first of two equal tags counts.
        std::optional<std::uint64_t>& side = tag == 256 ? width : height;
        if (!side) side = number(value, type == 3 ? 2 : type == 4 ? 4 : 8);
    }
    if (!width || !height) return std::nullopt;
    return ImageSize{*width, *height};
}

// The first chunk says which of the three encodings follows; an extended
// file gives the canvas size.
std::optional<ImageSize> readWebpSize(std::istream& in) {
    unsigned char chunk[18];
    if (!readBytes(in, chunk, sizeof chunk)) return std::nullopt;
    if (!std::equal(chunk, chunk + 4, "WEBP")) return std::nullopt;
    const unsigned char* const data = chunk + 12;
    if (std::equal(chunk + 4, chunk + 8, "VP8 ")) {
        if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return std::nullopt;
        unsigned char size[4];
        if (!readBytes(in, size, 4)) return std::nullopt;
        return ImageSize{littleEndian(size, 2) & 0x3FFF, littleEndian(size + 2, 2) & 0x3FFF};
    }
    if (std::equal(chunk + 4, chunk + 8, "VP8L")) {
        if (data[0] != 0x2F) return std::nullopt;
        const std::uint64_t bits = littleEndian(data + 1, 4);
        return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (std::equal(chunk + 4, chunk + 8, "VP8X")) {
        unsigned char canvas[10];
        std::copy(data, data + 6, canvas);
        if (!readBytes(in, canvas + 6, 4)) return std::nullopt;
        return ImageSize{littleEndian(canvas + 4, 3) + 1, littleEndian(canvas + 7, 3) + 1};
    }
    return std::nullopt;
}
// Reads up to count bytes at offset, on through short reads; the bytes read,
// or -1 with errno set.
long long readAt(const int fd, std::uint8_t* bytes, const std::size_t count, const std::uint64_t offset) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = pread(fd, bytes + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

// A stream over a probed file: the head from memory, anything past it read
// from the open file in pieces, so that the header parsers see the file as
// a stream of their own would.
class ProbedStreamBuffer : public std::streambuf {
public:
    ProbedStreamBuffer(const std::vector<std::uint8_t>& head, const int fd) : m_head(head), m_fd(fd) {
        load(0);
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        return load(position()) ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

    pos_type seekoff(const off_type offset, const std::ios_base::seekdir direction,
                     const std::ios_base::openmode which) override {
        if (direction == std::ios_base::beg) return seekpos(pos_type(offset), which);
        if (direction == std::ios_base::cur)
            return seekpos(pos_type(static_cast<off_type>(position()) + offset), which);
        return pos_type(off_type(-1));
    }

    pos_type seekpos(const pos_type position, const std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in) || static_cast<off_type>(position) < 0)
            return pos_type(off_type(-1));
        // A place past the end is reached as a file's stream reaches it: the next read fails.
        if (!load(static_cast<std::uint64_t>(static_cast<off_type>(position)))) {
            m_start = static_cast<std::uint64_t>(static_cast<off_type>(position));
            setg(m_piece, m_piece, m_piece);
        }
        return position;
    }

private:
    std::uint64_t position() const { return m_start + static_cast<std::uint64_t>(gptr() - eback()); }

    bool load(const std::uint64_t offset) {
        if (offset < m_head.size()) {
            // The stream only reads, so the head is handed out as it stands.
            char* const head = reinterpret_cast<char*>(const_cast<std::uint8_t*>(m_head.data()));
            m_start = 0;
            setg(head, head + offset, head + m_head.size());
            return true;
        }
        const long long got =
            m_fd >= 0 ? readAt(m_fd, reinterpret_cast<std::uint8_t*>(m_piece), sizeof m_piece, offset) : -1;
        if (got <= 0) return false;
        m_start = offset;
        setg(m_piece, m_piece, m_piece + got);
        return true;
    }

    const std::vector<std::uint8_t>& m_head;
    const int m_fd;
    std::uint64_t m_start = 0;
    char m_piece[4096];
};

// The errno a file that is not regular is refused with: a directory is one,
// a pipe or socket cannot be read at an offset, and a device is no file of
// an image.
int notRegularError(const mode_t mode) {
    if (S_ISDIR(mode)) return EISDIR;
    if (S_ISFIFO(mode) || S_ISSOCK(mode)) return ESPIPE;
    return ENODEV;
}

}  // namespace

detail::ProbedFile::ProbedFile(std::string path, const std::size_t headBytes) : m_path(std::move(path)) {
    // Opened without blocking, so that a pipe with no writer or a device
    // refuses at once instead of holding the run; only a regular file is read.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0) {
        m_error = errno;
        return;
    }
    struct stat status;
    if (fstat(m_fd, &status) != 0) {
        m_error = errno;
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        m_error = notRegularError(status.st_mode);
        return;
    }
    m_regular = true;
    m_size = static_cast<std::uint64_t>(status.st_size);
    // A regular file's head takes one read; one whose size is not known
    // ahead (as some virtual files report 0) is read up to the head's size.
    m_head.resize(m_size > 0 ? static_cast<std::size_t>(std::min<std::uint64_t>(m_size, headBytes))
                             : headBytes);
    const long long got = readAt(m_fd, m_head.data(), m_head.size(), 0);
    if (got < 0) {
        m_error = errno;
        m_head.clear();
    } else {
        m_head.resize(static_cast<std::size_t>(got));
    }
    m_head.shrink_to_fit();
}

detail::ProbedFile::~ProbedFile() {
    if (m_fd >= 0) ::close(m_fd);
}

bool detail::ProbedFile::hasDicomSignature() const {
    ProbedStreamBuffer buffer(m_head, m_fd);
    std::istream in(&buffer);
    return vesk::hasDicomSignature(in);
}

std::optional<ImageSize> detail::ProbedFile::declaredSize() const {
    ProbedStreamBuffer buffer(m_head, m_fd);
    std::istream in(&buffer);
    return readDeclaredImageSize(in);
}

std::vector<std::uint8_t> detail::ProbedFile::wholeFile() const {
    std::vector<std::uint8_t> bytes;
    if (!m_regular || m_size == 0 || m_fd < 0) return bytes;
    bytes.resize(static_cast<std::size_t>(m_size));
    const std::size_t kept = std::min(m_head.size(), bytes.size());
    std::copy(m_head.begin(), m_head.begin() + static_cast<std::ptrdiff_t>(kept), bytes.begin());
    const std::size_t rest = bytes.size() - kept;
    if (rest > 0 && readAt(m_fd, bytes.data() + kept, rest, kept) != static_cast<long long>(rest))
        bytes.clear();
    return bytes;
}

void detail::ProbedFile::releaseHead() { std::vector<std::uint8_t>().swap(m_head); }

std::optional<ImageSize> readDeclaredImageSize(std::istream& in) {
    unsigned char start[8];
    if (!readBytes(in, start, 3)) return std::nullopt;
    if (detail::hasJpegSignature(start, 3)) {
        in.unget();
        return readJpegSize(in);
    }
    if (!readBytes(in, start + 3, 5)) return std::nullopt;
    if (detail::hasPngSignature(start, sizeof start)) return readPngSize(in);
    // Classic TIFF ("II*\0", "MM\0*") and BigTIFF ("II+\0", "MM\0+").
    if ((start[0] == 'I' && start[1] == 'I' && (start[2] == '*' || start[2] == '+') && start[3] == 0) ||
        (start[0] == 'M' && start[1] == 'M' && start[2] == 0 && (start[3] == '*' || start[3] == '+'))) {
        return readTiffSize(in, start);
    }
    if (std::equal(start, start + 4, "RIFF")) return readWebpSize(in);
    return std::nullopt;
}

std::optional<ImageSize> readDeclaredImageSize(const std::string& path) {
    return detail::ProbedFile(path, detail::kHeaderProbeBytes).declaredSize();
}

bool hasDicomSignature(std::istream& in) {
    unsigned char start[132];
    return readBytes(in, start, sizeof start) && start[128] == 'D' && start[129] == 'I' &&
           start[130] == 'C' && start[131] == 'M';
}

bool hasDicomSignature(const std::string& path) {
    return detail::ProbedFile(path, detail::kHeaderProbeBytes).hasDicomSignature();
}

}  // namespace vesk
