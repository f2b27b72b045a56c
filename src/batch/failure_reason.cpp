#include "batch/failure_reason.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "batch/input_names.h"

namespace vesk::detail {

namespace {

const std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t bigEndian32(const unsigned char* bytes) {
    // Each byte is widened before the shift, since a plain byte would promote to signed int and
    // 0x89 << 24 would not fit. Bytes 00 00 00 0d give 13.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Walks the chunks by their lengths alone: the file ends early when a chunk
// runs past its end before IEND is reached.
bool pngEndsEarly(std::ifstream& in, const std::uint64_t size) {
    std::uint64_t at = kPngSignature.size();
    while (true) {
        constexpr std::uint64_t kChunkFrame = 12;  // length, type and CRC
        // Keeps the subtraction in the length check below from wrapping. That check in turn keeps
        // `at` from passing `size`. A 33-byte file holding just the signature and a 13-byte IHDR
        // moves `at` from 8 to 33, leaves 0 bytes and so ends early.
        if (size - at < kChunkFrame) return true;
        unsigned char header[8];
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return true;
        const std::uint64_t length = bigEndian32(header);
        if (size - at - kChunkFrame < length) return true;
        // Tested after the length check, so an IEND with its CRC cut off still counts as early.
        // Bytes after IEND are ignored.
        if (header[4] == 'I' && header[5] == 'E' && header[6] == 'N' && header[7] == 'D') return false;
        at += kChunkFrame + length;
    }
}

// A JPEG file ends with its end-of-image marker.
bool jpegEndsEarly(std::ifstream& in, const std::uint64_t size) {
    // Also keeps `size - 2` from wrapping.
    if (size < 4) return true;
    unsigned char tail[2];
    in.seekg(static_cast<std::streamoff>(size - 2));
    if (!in.read(reinterpret_cast<char*>(tail), sizeof tail)) return true;
    return !(tail[0] == 0xff && tail[1] == 0xd9);
}

std::uint64_t fileSize(const std::string& path) {
    struct stat st;
    // A failed stat gives 0, the same as an empty file.
    return stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::string unsupportedFormat(const std::string& path) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
    const std::string extension = lowercaseExtension(path.substr(path.rfind('/') + 1));
    return extension.empty() ? "unsupported format" : "unsupported format ." + extension;
}

bool startsWith(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// A file no decoder made an image of.
std::string undecodedReason(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    // A file with no extension goes on to the content checks.
    if (!lowercaseExtension(name).empty() && !hasImageExtension(name)) return unsupportedFormat(path);
    if (fileSize(path) == 0) return "empty file";
    return endsEarly(path) ? "truncated" : "not an image";
}

}  // namespace

bool endsEarly(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char head[8] = {};
    // Files under 8 bytes return false here, so undecodedReason calls a non-empty one "not an
    // image".
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    const std::uint64_t size = fileSize(path);
    if (std::equal(kPngSignature.begin(), kPngSignature.end(), head)) return pngEndsEarly(in, size);
    if (head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return jpegEndsEarly(in, size);
    return false;
}

std::string inputFailureReason(const std::string& path, const ToolResult& tool) {
    const std::string opening = "Error while opening ";
    switch (tool.errorKind) {
    case vesk::ErrorKind::UnreadableFile:
        if (tool.systemError != 0)
            return std::error_code(tool.systemError, std::generic_category()).message();
        break;
    case vesk::ErrorKind::NotAnImage:
        if (startsWith(tool.error, opening)) return undecodedReason(path);
        break;
    case vesk::ErrorKind::UnsupportedFormat:
        if (startsWith(tool.error, opening)) return unsupportedFormat(path);
        break;
    case vesk::ErrorKind::ImageTooLarge: {
        const std::string named = "Error : image " + path + " is ";
        if (startsWith(tool.error, named)) return tool.error.substr(named.size());
        // A streamed run's refusal of a file it cannot read in bands.
        const std::string streamed = "Error : image " + path + " ";
        if (startsWith(tool.error, streamed + "cannot be read in bands"))
            return tool.error.substr(streamed.size());
        break;
    }
    default: break;
    }
    return tool.error;
}

}  // namespace vesk::detail
