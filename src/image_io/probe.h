// An input file opened once for the whole run: the head read in one go
// serves the DICOM check, the declared size and the choice of decoder, and
// the direct decoders read the rest through the same descriptor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/image_io.h"

namespace vesk::detail {

// Enough for the headers of the formats read, and for a JPEG's frame header
// behind a large Exif block and colour profile.
constexpr std::size_t kProbedHeadBytes = std::size_t{1} << 20;
// Enough for the fixed headers alone, where the rest is read on only when needed.
constexpr std::size_t kHeaderProbeBytes = std::size_t{4} << 10;

class ProbedFile {
public:
    // Opens path without blocking and reads up to headBytes of it; never
    // throws but std::bad_alloc. Anything but a regular file is refused with
    // systemError EISDIR (a directory), ESPIPE (a FIFO; a socket fails to
    // open with ENXIO) or ENODEV (a device), and nothing of it is read.
    explicit ProbedFile(std::string path, std::size_t headBytes = kProbedHeadBytes);
    ~ProbedFile();
    ProbedFile(const ProbedFile&) = delete;
    ProbedFile& operator=(const ProbedFile&) = delete;

    const std::string& path() const { return m_path; }
    // The errno of a failed open or read of the head; 0 when the head was read.
    int systemError() const { return m_error; }
    // The file's first bytes; empty when the file is empty or could not be read.
    const std::vector<std::uint8_t>& head() const { return m_head; }

    bool hasDicomSignature() const;
    // readDeclaredImageSize on the file; a header that reaches past the head
    // is read on from the open file.
    std::optional<ImageSize> declaredSize() const;
    // Every byte of a regular file: the head and the rest read from the open
    // file; empty when the file is not regular or cannot be read whole.
    std::vector<std::uint8_t> wholeFile() const;
    // Gives the head's memory back, once a decoder of its own reads the file.
    void releaseHead();

private:
    std::string m_path;
    int m_fd = -1;
    int m_error = 0;
    bool m_regular = false;
    std::uint64_t m_size = 0;
    std::vector<std::uint8_t> m_head;
};

}  // namespace vesk::detail
