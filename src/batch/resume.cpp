#include "batch/resume.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "vesk/image_io.h"
#include "vesk/segments.h"
#include "vesk/utils.h"

namespace vesk::detail {

namespace {

constexpr const char* kRecordHeader = "vesk-batch outputs";
constexpr const char* kRecordSuffix = ".vesk-batch";

std::string allDigits(const double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The lines that must match for outputs to be this run's: the two numbers
// as the run took them, the reals with every digit they have, then a line
// for each engine option set and the mask, so that a run without them
// keeps the record it always had.
std::string optionLines(const RecordedOptions& recorded) {
    const BatchOptions& options = recorded.options;
    std::string lines = std::string(kRecordHeader) + "\nsuperpixels " + std::to_string(options.superpixels) +
                        "\nweight " + allDigits(options.weight) + "\n";
    if (options.iterations) lines += "iterations " + std::to_string(*options.iterations) + "\n";
    if (options.minSizeFactor) lines += "min_size_factor " + allDigits(*options.minSizeFactor) + "\n";
    if (options.noConnectivity) lines += "enforce_connectivity false\n";
    if (options.adaptive) lines += "adaptive true\n";
    if (options.startLabel) lines += "start_label " + std::to_string(*options.startLabel) + "\n";
    if (!recorded.mask.empty()) lines += "mask " + recorded.mask + "\n";
    return lines;
}

// An empty file gives an empty string, while one that cannot be opened gives nothing.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The outputs a record names when it is of these options; nothing otherwise.
std::optional<std::vector<BatchOutput>> recordedOutputs(const RecordedOptions& recorded,
                                                        const std::string& outputBase) {
    const std::optional<std::string> record = readWholeFile(resumeRecordPath(outputBase));
    const std::string expected = optionLines(recorded);
    if (!record || record->compare(0, expected.size(), expected) != 0) return std::nullopt;
    std::istringstream rest(record->substr(expected.size()));
    std::string line;
    std::vector<BatchOutput> outputs;
    if (!std::getline(rest, line) || line.compare(0, 8, "outputs ") != 0) return std::nullopt;
    try {
        outputs = parseBatchOutputs(line.substr(8));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return outputs;
}

bool contains(const std::vector<BatchOutput>& outputs, const BatchOutput output) {
    return std::find(outputs.begin(), outputs.end(), output) != outputs.end();
}

// stat follows links, so a link to a regular file gives its target's size; a directory or a
// missing path gives nothing.
std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// The input's size from its header, or else from decoding it; nothing when
// it cannot be read, in which case its rerun fails on its own.
std::optional<ImageSize> inputSize(const std::string& path) {
    try {
        if (const auto declared = readDeclaredImageSize(path)) return declared;
    } catch (const std::exception&) {
        // Decoding it follows.
    }
    PackedImage image;
    vesk::Error error;
    if (!loadImage(path, image, error)) return std::nullopt;
    return ImageSize{static_cast<std::uint64_t>(image.width), static_cast<std::uint64_t>(image.height)};
}

// Each byte is widened before its shift, as a byte of 0x80 or more moved up 24 bits would not fit
// a signed int. The bytes 0, 0, 1, 0 give 256.
std::uint32_t bigEndian32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
           static_cast<std::uint32_t>(bytes[2]) << 8 | static_cast<std::uint32_t>(bytes[3]);
}

// Feeds length bytes of the stream to the CRC; false when the file ends first.
bool crcOver(std::istream& in, std::uint32_t length, uLong& crc) {
    // The length comes from the file and may be close to 4 GiB, so the memory used stays at 64
    // KiB: 100000 bytes are read as 65536 and then 34464.
    std::array<unsigned char, 1 << 16> buffer;
    while (length > 0) {
        const std::uint32_t part = std::min<std::uint32_t>(length, buffer.size());
        if (!in.read(reinterpret_cast<char*>(buffer.data()), part)) return false;
        crc = crc32(crc, buffer.data(), part);
        length -= part;
    }
    return true;
}

// A PNG whose chunks are all whole with their CRCs right, IHDR of the
// image's size first and IEND last at the end of the file, read in pieces.
bool isWholePng(const std::string& path, const ImageSize& size) {
    std::ifstream in(path, std::ios::binary);
    unsigned char signature[8];
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!in.read(reinterpret_cast<char*>(signature), 8) || std::memcmp(signature, kSignature, 8) != 0)
        return false;
    for (bool first = true;; first = false) {
        unsigned char head[8];
        if (!in.read(reinterpret_cast<char*>(head), 8)) return false;
        const std::uint32_t length = bigEndian32(head);
        const bool header = std::memcmp(head + 4, "IHDR", 4) == 0;
        // This refuses both a first chunk that is not IHDR and a second IHDR later on. The length
        // must be 13 because exactly that many bytes are read below.
        if (first != header || (header && length != 13)) return false;
        // A PNG chunk's CRC covers its type and data but not its length, so it starts at the type,
        // four bytes in.
        uLong crc = crc32(crc32(0L, Z_NULL, 0), head + 4, 4);
        if (header) {
            unsigned char fields[13];
            if (!in.read(reinterpret_cast<char*>(fields), 13)) return false;
            if (bigEndian32(fields) != size.width || bigEndian32(fields + 4) != size.height) return false;
            crc = crc32(crc, fields, 13);
        } else if (!crcOver(in, length, crc)) {
            return false;
        }
        unsigned char stored[4];
        if (!in.read(reinterpret_cast<char*>(stored), 4) || bigEndian32(stored) != crc) return false;
        // A file cut between two chunks has already failed at the read of the next chunk's head;
        // here, bytes left after IEND make it fail as well.
        if (std::memcmp(head + 4, "IEND", 4) == 0) return in.peek() == std::char_traits<char>::eof();
    }
}

// NumPy's sign for the machine's byte order, in which saveLabelsNpy writes.
char nativeByteOrder() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1 ? '<' : '>';
}

bool isWholeNpy(const std::string& path, const ImageSize& size) {
    std::ifstream in(path, std::ios::binary);
    char prefix[10];
    if (!in.read(prefix, 10) || std::memcmp(prefix, "\x93NUMPY\x01\x00", 8) != 0) return false;
    // The header length is stored low byte first whatever the machine, and going through unsigned
    // char keeps a high byte from turning negative. The bytes 0x76 and 0x00 give 118.
    const std::size_t headerLength = static_cast<unsigned char>(prefix[8]) |
                                     static_cast<std::size_t>(static_cast<unsigned char>(prefix[9])) << 8;
    std::string header(headerLength, '\0');
    if (!in.read(&header[0], static_cast<std::streamsize>(headerLength))) return false;
    const std::string expected = std::string("{'descr': '") + nativeByteOrder() +
                                 "i4', 'fortran_order': False, 'shape': (" + std::to_string(size.height) +
                                 ", " + std::to_string(size.width) + "), }";
    const auto fileSize = regularFileSize(path);
    // Only the start of the header is compared, since padding may follow the dictionary. With a
    // header of 118 bytes, a 640 by 480 image needs 10 + 118 + 1228800 = 1228928 bytes.
    return header.compare(0, expected.size(), expected) == 0 && fileSize &&
           *fileSize == 10 + headerLength + 4 * size.width * size.height;
}

std::string joined(const std::vector<std::string>& fields) {
    std::string text;
    for (const std::string& field : fields) text += (text.empty() ? "" : ",") + field;
    return text;
}

// Every line ends in a newline and starts with its number: from the first
// label after the column names for the segments, from 1 for the adjacency text.
bool hasNumberedLines(const std::string& path, const std::optional<std::string>& columns,
                      const std::size_t first) {
    const std::optional<std::string> text = readWholeFile(path);
    // A missing last newline means the text was cut within a line.
    if (!text || text->empty() || text->back() != '\n') return false;
    std::istringstream lines(*text);
    std::string line;
    if (columns && (!std::getline(lines, line) || line != *columns)) return false;
    for (std::size_t number = first; std::getline(lines, line); number++) {
        const std::string start = std::to_string(number);
        if (line.compare(0, start.size(), start) != 0) return false;
        const char after = line.size() > start.size() ? line[start.size()] : '\0';
        if (after != '\0' && after != ' ' && after != ',') return false;
    }
    return true;
}

// A file that starts as a BigTIFF does: the tiled outputs are renamed into
// place only once complete, so one that is there is whole.
bool isBigTiff(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char header[4] = {};
    if (!in.read(header, sizeof header)) return false;
    return std::memcmp(header, "II\x2b\0", 4) == 0 || std::memcmp(header, "MM\0\x2b", 4) == 0;
}

bool isWhole(const BatchOutput output, const std::string& path, const std::optional<ImageSize>& size,
             const std::size_t firstLabel) {
    switch (output) {
    case BatchOutput::Labels: {
        const auto bytes = regularFileSize(path);
        return size && bytes && *bytes == 4 * size->width * size->height;
    }
    case BatchOutput::Npy: return size && isWholeNpy(path, *size);
    case BatchOutput::Contours:
    case BatchOutput::LabelsPng:
    case BatchOutput::Mean: return size && isWholePng(path, *size);
    case BatchOutput::Segments: return hasNumberedLines(path, joined(segmentStatsColumns()), firstLabel);
    case BatchOutput::Adjacency: return hasNumberedLines(path, std::nullopt, 1);
    case BatchOutput::LabelsTiff:
    case BatchOutput::ContoursTiff: return size && isBigTiff(path);
    }
    return false;
}

// Must agree with the cases of isWhole that use the size: an output wrongly left out here would be
// made again on every run.
bool needsInputSize(const BatchOutput output) {
    return output != BatchOutput::Segments && output != BatchOutput::Adjacency;
}

}  // namespace

// "out/cat" gives "out/.cat.vesk-batch". The leading dot makes the walk of an input directory pass
// over the record as a hidden file.
std::string resumeRecordPath(const std::string& outputBase) {
    const std::size_t slash = outputBase.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return outputBase.substr(0, nameStart) + "." + outputBase.substr(nameStart) + kRecordSuffix;
}

std::string maskIdentity(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return path + " missing";
    const auto nanoseconds = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return path + " " + std::to_string(st.st_size) + " " + std::to_string(nanoseconds);
}

bool outputsDone(const RecordedOptions& recorded, const BatchItem& item) {
    const BatchOptions& options = recorded.options;
    const auto written = recordedOutputs(recorded, item.outputBase);
    if (!written) return false;
    if (!std::all_of(options.outputs.begin(), options.outputs.end(),
                     [&](const BatchOutput output) { return contains(*written, output); }))
        return false;
    std::optional<ImageSize> size;
    if (std::any_of(options.outputs.begin(), options.outputs.end(), needsInputSize)) {
        size = inputSize(item.path);
        if (!size) return false;
    }
    return std::all_of(options.outputs.begin(), options.outputs.end(), [&](const BatchOutput output) {
        return isWhole(output, item.outputBase + batchOutputSuffix(output), size,
                       static_cast<std::size_t>(options.startLabel.value_or(0)));
    });
}

void forgetOtherOptions(const RecordedOptions& recorded, const std::string& outputBase) {
    const std::string path = resumeRecordPath(outputBase);
    if (regularFileSize(path) && !recordedOutputs(recorded, outputBase)) unlink(path.c_str());
}

void recordOutputs(const RecordedOptions& recorded, const std::string& outputBase,
                   const std::vector<BatchOutput>& written) {
    if (written.empty()) return;
    std::vector<BatchOutput> outputs =
        recordedOutputs(recorded, outputBase).value_or(std::vector<BatchOutput>());
    for (const BatchOutput output : written)
        if (!contains(outputs, output)) outputs.push_back(output);
    std::vector<std::string> names;
    for (const BatchOutput output : outputs) names.push_back(batchOutputName(output));
    const std::string text = optionLines(recorded) + "outputs " + joined(names) + "\n";
    replaceFileContents(resumeRecordPath(outputBase), text.data(), text.size());
}

}  // namespace vesk::detail
