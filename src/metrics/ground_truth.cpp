/*
 * Finds the ground-truth label maps of an image, given as one .png, one .npy or a folder of them,
 * and reads them into int32 labels in row order. findGroundTruthFiles settles the list of files
 * and readGroundTruths loads them, holding each map to the image's size. A .npy file is read whole
 * and parsed in memory, from its prefix through the dict header to the values, while a .png is
 * decoded by the imaging library and widened. Functions return false on failure with an Error
 * filled in, or with a bare reason to which the file reader adds the path.
 */
#include "vesk/ground_truth.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "codecs/codecs.h"

namespace fs = std::filesystem;

namespace vesk {
namespace {

// Returns false in every case, so that a caller can fill in the error and leave in one return
// statement. systemError stays 0 when no operating system call is to blame.
bool fail(Error& error, const ErrorKind kind, std::string message, const std::string& path,
          const int systemError = 0) {
    error = Error{kind, systemError, std::move(message), path};
    return false;
}

std::string lowercase(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 are where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The result keeps its dot, so "MAP.PNG" gives ".png" and a name without an extension gives an
// empty string.
std::string extensionOf(const std::string& path) { return lowercase(fs::path(path).extension().string()); }

bool isLabelFileName(const std::string& name) {
    const std::string extension = extensionOf(name);
    return extension == ".png" || extension == ".npy";
}

// The header of a .npy file: a Python dict literal of exactly the three keys
// numpy.save writes.
class NpyHeaderParser {
public:
    explicit NpyHeaderParser(const std::string& text) : m_text(text) {}

    // Takes the keys in any order. The outputs are filled as their keys are met, so after a
    // failure some may already be changed and must not be used.
    bool parse(std::string& descr, bool& fortranOrder, std::vector<std::uint64_t>& shape, std::string& why) {
        bool seenDescr = false, seenOrder = false, seenShape = false;
        if (!take('{')) return refuse(why, "the header is not a dict");
        while (!take('}')) {
            std::string key;
            if (!quoted(key) || !take(':')) return refuse(why, "the header is not a dict");
            bool ok = false;
            // The seen flag turns true only once the value has parsed; a second "descr" then
            // misses this branch and ends in the refusal of repeated keys.
            if (key == "descr" && !seenDescr) {
                ok = seenDescr = quoted(descr);
            } else if (key == "fortran_order" && !seenOrder) {
                ok = seenOrder = boolean(fortranOrder);
            } else if (key == "shape" && !seenShape) {
                ok = seenShape = tuple(shape);
            } else {
                return refuse(why, "the header has an unknown or repeated key '" + key + "'");
            }
            if (!ok) return refuse(why, "the header's value of '" + key + "' is malformed");
            // A comma may be followed directly by the closing brace, as in "'shape': (480, 640),
            // }", which is how numpy.save ends its dict.
            if (!take(',') && !peek('}')) return refuse(why, "the header is not a dict");
        }
        // Writers pad the header with spaces and a newline to align the data, so those may follow
        // the dict, but nothing else may.
        skipSpaces();
        if (m_at != m_text.size()) return refuse(why, "the header goes on after its dict");
        if (!seenDescr || !seenOrder || !seenShape) return refuse(why, "the header lacks a key");
        return true;
    }

private:
    static bool refuse(std::string& why, const std::string& reason) {
        why = reason;
        return false;
    }
    void skipSpaces() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n')) m_at++;
    }
    // Skips spaces first, so the parser may move on even when the answer is false; take then
    // consumes the character only on a match.
    bool peek(const char c) {
        skipSpaces();
        return m_at < m_text.size() && m_text[m_at] == c;
    }
    bool take(const char c) {
        if (!peek(c)) return false;
        m_at++;
        return true;
    }
    // Reads up to the next quote of the same kind. Escapes are not interpreted: a backslash is
    // kept as an ordinary character.
    bool quoted(std::string& out) {
        skipSpaces();
        if (m_at >= m_text.size() || (m_text[m_at] != '\'' && m_text[m_at] != '"')) return false;
        const char quote = m_text[m_at];
        const std::size_t end = m_text.find(quote, m_at + 1);
        if (end == std::string::npos) return false;
        out = m_text.substr(m_at + 1, end - m_at - 1);
        m_at = end + 1;
        return true;
    }
    bool word(const char* text) {
        skipSpaces();
        const std::size_t n = std::strlen(text);
        if (m_text.compare(m_at, n, text) != 0) return false;
        m_at += n;
        return true;
    }
    // The return value tells whether a boolean was read, not which one: for "False" it stores
    // false and returns true.
    bool boolean(bool& value) {
        if (word("True")) return value = true;
        if (word("False")) return !(value = false);
        return false;
    }
    bool number(std::uint64_t& value) {
        skipSpaces();
        const std::size_t start = m_at;
        value = 0;
        while (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at]))) {
            const auto digit = static_cast<std::uint64_t>(m_text[m_at] - '0');
            // Tests before multiplying, so value never wraps. After 1844674407370955161 a digit 5
            // still fits, giving the largest 64-bit number, while a digit 6 is refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
            value = value * 10 + digit;
            m_at++;
        }
        // False when there was no digit at all, which also refuses a minus sign.
        return m_at > start;
    }
    // Takes any number of values, including none in "()" and one in "(5,)"; that there are exactly
    // two dimensions is checked by parseNpyLabels.
    bool tuple(std::vector<std::uint64_t>& values) {
        values.clear();
        if (!take('(')) return false;
        while (!take(')')) {
            std::uint64_t value = 0;
            if (!number(value)) return false;
            values.push_back(value);
            if (!take(',') && !peek(')')) return false;
        }
        return true;
    }

    // A reference, not a copy: the text must outlive the parser. A temporary string works only
    // while parse is called in the same full expression.
    const std::string& m_text;
    std::size_t m_at = 0;
};

// An element type of '<' (or '|' for one byte) order, 'i' or 'u', 1 to 8 bytes.
bool parseElementType(const std::string& descr, int& bytes, bool& isSigned) {
    if (descr.size() != 3 || (descr[0] != '<' && descr[0] != '|') || (descr[1] != 'i' && descr[1] != 'u'))
        return false;
    // A character other than a digit gives some number outside the four accepted sizes and is
    // refused by the next test. "<i4" gives 4 and signed, "|u1" gives 1 and unsigned, and "|i4" is
    // refused for lacking a byte order.
    bytes = descr[2] - '0';
    if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) return false;
    if (descr[0] == '|' && bytes != 1) return false;
    isSigned = descr[1] == 'i';
    return true;
}

// Puts the element together byte by byte, so the result depends neither on the host's byte order
// nor on alignment. Returns false, leaving value alone, when the number does not fit in int32.
bool readLittleEndian(const unsigned char* at, const int bytes, const bool isSigned, std::int32_t& value) {
    std::uint64_t raw = 0;
    for (int b = bytes - 1; b >= 0; b--) raw = (raw << 8) | at[b];
    std::int64_t wide = 0;
    if (isSigned) {
        // For a two-byte element FE FF, raw is 0xFFFE and unused is 48; shifting up and back down
        // copies the sign bit through the upper bytes and gives -2.
        const int unused = 64 - 8 * bytes;
        // Sign-extends the top bit of the element's width.
        wide =
            unused == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw << unused) >> unused;
    } else {
        // Larger values would turn negative in the cast and could then pass the int32 range test
        // below.
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        wide = static_cast<std::int64_t>(raw);
    }
    if (wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
        return false;
    value = static_cast<std::int32_t>(wide);
    return true;
}

bool readFileBytes(const std::string& path, std::string& bytes, Error& error) {
    // Cleared first, so that an error left by an earlier call is not reported as the reason for
    // this one.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    std::error_code code;
    // Opening a directory as a stream can succeed, with only the reads failing, so it is tested
    // for separately. No errno is set then, and EISDIR is reported in its place.
    if (!in || fs::is_directory(path, code))
        return fail(error, ErrorKind::UnreadableFile, "Error while opening " + path, path,
                    errno != 0 ? errno : EISDIR);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(error, ErrorKind::UnreadableFile, "Error while reading " + path, path, errno);
    return true;
}

bool readNpyLabelMap(const std::string& path, LabelMap& map, Error& error) {
    std::string bytes;
    if (!readFileBytes(path, bytes, error)) return false;
    std::string why;
    if (!parseNpyLabels(bytes, map, why))
        return fail(error, ErrorKind::UnsupportedFormat,
                    "Error : the label array " + path + " is refused: " + why, path);
    return true;
}

bool readPngLabelMap(const std::string& path, LabelMap& map, Error& error) {
    {
        // Tries to open the file before decoding, so that a missing or unreadable file is told
        // apart from one that opens but holds no image. The block closes the probe before the
        // decoder starts.
        errno = 0;
        std::ifstream probe(path, std::ios::binary);
        std::error_code code;
        if (!probe || fs::is_directory(path, code))
            return fail(error, ErrorKind::UnreadableFile, "Error while opening " + path, path,
                        errno != 0 ? errno : EISDIR);
    }
    cv::Mat image;
    try {
        // IMREAD_UNCHANGED keeps the stored depth and channels; a conversion to 8-bit colour would
        // alter 16-bit labels and hide a wrong channel count from the type check below.
        image = detail::codecs::imread(path, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception& e) {
        return fail(error, ErrorKind::DecoderFailed, "Error : imaging library: " + e.err, path);
    }
    if (image.empty())
        return fail(error, ErrorKind::NotAnImage, "Error : " + path + " is no PNG image", path);
    if (image.type() != CV_8UC1 && image.type() != CV_16UC1)
        return fail(error, ErrorKind::UnsupportedFormat,
                    "Error : the label image " + path + " is not one grey channel of 8 or 16 bits", path);
    map.width = image.cols;
    map.height = image.rows;
    map.labels.resize(static_cast<std::size_t>(image.cols) * static_cast<std::size_t>(image.rows));
    std::size_t i = 0;
    for (int y = 0; y < image.rows; y++)
        for (int x = 0; x < image.cols; x++, i++)
            map.labels[i] =
                image.type() == CV_8UC1 ? image.at<std::uint8_t>(y, x) : image.at<std::uint16_t>(y, x);
    return true;
}

// Appends instead of replacing, so a base name with a dot in it keeps its last part: "a.b" becomes
// "a.b.png".
std::string withExtension(const std::string& base, const char* extension) { return base + extension; }

}  // namespace

// Parses a whole .npy file held in memory. On failure why says what was wrong and map keeps its
// former contents, since the labels are gathered in a local map and moved over at the end.
bool parseNpyLabels(const std::string& bytes, LabelMap& map, std::string& why) {
    static const char kMagic[] = "\x93NUMPY";
    constexpr std::size_t kMagicSize = 6;
    // Ten bytes cover the magic, the two version bytes and the shorter form of the length field,
    // so the reads up to byte 9 stay inside the string.
    if (bytes.size() < kMagicSize + 4 || bytes.compare(0, kMagicSize, kMagic, kMagicSize) != 0) {
        why = "no .npy magic";
        return false;
    }
    const auto byteAt = [&](const std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const int major = byteAt(6);
    if ((major != 1 && major != 2 && major != 3) || byteAt(7) != 0) {
        why = "format version " + std::to_string(major) + "." + std::to_string(byteAt(7));
        return false;
    }
    // The header length is a little-endian number of 2 bytes in version 1 and of 4 in versions 2
    // and 3. Version 1 with bytes 76 00 in hex means 118, so the data starts at 8 + 2 + 118 = 128.
    const std::size_t lengthBytes = major == 1 ? 2 : 4;
    if (bytes.size() < 8 + lengthBytes) {
        why = "the file ends in its header";
        return false;
    }
    std::size_t headerLength = 0;
    for (std::size_t b = lengthBytes; b-- > 0;) headerLength = (headerLength << 8) | byteAt(8 + b);
    const std::size_t dataStart = 8 + lengthBytes + headerLength;
    if (bytes.size() < dataStart) {
        why = "the file ends in its header";
        return false;
    }
    std::string descr;
    bool fortranOrder = false;
    std::vector<std::uint64_t> shape;
    if (!NpyHeaderParser(bytes.substr(8 + lengthBytes, headerLength)).parse(descr, fortranOrder, shape, why))
        return false;
    int elementBytes = 0;
    bool isSigned = false;
    if (!parseElementType(descr, elementBytes, isSigned)) {
        why = "the element type '" + descr + "' is not a little-endian integer";
        return false;
    }
    if (fortranOrder) {
        why = "the array is in Fortran order";
        return false;
    }
    constexpr auto kMaxSide = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // Zero sides are refused here, before the size check divides by shape[1].
    if (shape.size() != 2 || shape[0] == 0 || shape[1] == 0 || shape[0] > kMaxSide || shape[1] > kMaxSide) {
        why = "the array is not of two dimensions, each of 1 to 2147483647";
        return false;
    }
    const std::size_t dataBytes = bytes.size() - dataStart;
    const auto elementSize = static_cast<std::size_t>(elementBytes);
    // Dividing first keeps the product of the sides from overflowing. For 3 rows of 4 int32 values
    // there are 48 bytes, or 12 elements; 12 / 4 = 3 is not exceeded, and 3 * 4 matches 12
    // exactly. Trailing bytes are refused as well as missing ones.
    if (dataBytes % elementSize != 0 || shape[0] > dataBytes / elementSize / shape[1] ||
        shape[0] * shape[1] != dataBytes / elementSize) {
        why = "the data is not the size of the shape";
        return false;
    }
    LabelMap read;
    // The first dimension counts rows. As Fortran order was refused, the values already lie row
    // after row and are copied in file order.
    read.height = static_cast<int>(shape[0]);
    read.width = static_cast<int>(shape[1]);
    read.labels.resize(static_cast<std::size_t>(shape[0] * shape[1]));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data() + dataStart);
    for (std::size_t i = 0; i < read.labels.size(); i++) {
        if (!readLittleEndian(data + i * elementSize, elementBytes, isSigned, read.labels[i])) {
            why = "a value lies outside the range of int32";
            return false;
        }
    }
    map = std::move(read);
    return true;
}

// The reader is chosen by the extension alone, in any case. Running out of memory in either reader
// is turned into an Error here instead of escaping as an exception.
bool readLabelMap(const std::string& path, LabelMap& map, Error& error) {
    try {
        const std::string extension = extensionOf(path);
        if (extension == ".png") return readPngLabelMap(path, map, error);
        if (extension == ".npy") return readNpyLabelMap(path, map, error);
        return fail(error, ErrorKind::UnsupportedFormat,
                    "Error : a label map is a .png or .npy file, not " + path, path);
    } catch (const std::bad_alloc&) {
        return fail(error, ErrorKind::OutOfMemory, "Error : not enough memory for " + path, path);
    }
}

bool findGroundTruthFiles(const std::string& directory, const std::string& relativeBase,
                          std::vector<std::string>& files, Error& error) {
    const std::string base = (fs::path(directory.empty() ? "." : directory) / relativeBase).string();
    std::vector<std::string> found;
    std::error_code code;
    for (const char* extension : {".png", ".npy"}) {
        const std::string file = withExtension(base, extension);
        if (fs::is_regular_file(file, code)) found.push_back(file);
    }
    const bool folder = fs::is_directory(base, code);
    // Two candidates are an error and not a matter of precedence, so a leftover file can't
    // silently decide which ground truth is used.
    if (found.size() + (folder ? 1 : 0) > 1)
        return fail(error, ErrorKind::BadArgument,
                    "Error : more than one ground truth for " + base + " (.png, .npy, folder): keep one",
                    base);
    if (folder) {
        // The error code is tested before the iterator on each round, so a failed open or step
        // ends the loop and is reported below.
        for (fs::directory_iterator it(base, code), end; !code && it != end; it.increment(code)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name[0] == '.' || !isLabelFileName(name)) continue;
            // A code of its own, so that trouble with one entry only skips that entry and does not
            // end the listing as a folder error.
            std::error_code kind;
            if (fs::is_regular_file(it->path(), kind)) found.push_back(it->path().string());
        }
        if (code)
            return fail(error, ErrorKind::UnreadableFile,
                        "Error while opening the ground truth folder " + base, base, code.value());
        // Directory order is unspecified; sorting makes the list repeatable. The order is by
        // character, so "10.png" comes before "2.png".
        std::sort(found.begin(), found.end());
    }
    // Also reached when the folder exists but holds no label file.
    if (found.empty())
        return fail(error, ErrorKind::UnreadableFile,
                    "Error : no ground truth " + base + ".png, " + base + ".npy or " + base + "/*", base);
    files = std::move(found);
    return true;
}

// All or nothing: maps is replaced only once every file has been read and has the image's size,
// and its entries then follow the order of files. An empty list succeeds with no maps.
bool readGroundTruths(const std::vector<std::string>& files, const int width, const int height,
                      std::vector<LabelMap>& maps, Error& error) {
    std::vector<LabelMap> read(files.size());
    for (std::size_t i = 0; i < files.size(); i++) {
        if (!readLabelMap(files[i], read[i], error)) return false;
        if (read[i].width != width || read[i].height != height)
            return fail(error, ErrorKind::BadArgument,
                        "Error : the ground truth " + files[i] + " is " + std::to_string(read[i].width) +
                            " x " + std::to_string(read[i].height) + ", the image " + std::to_string(width) +
                            " x " + std::to_string(height),
                        files[i]);
    }
    maps = std::move(read);
    return true;
}

}  // namespace vesk
