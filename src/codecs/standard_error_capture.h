// What the imaging library's codecs print while they read a file: libjpeg's
// and libpng's messages go to the C library's standard error stream, where
// nothing would tell which file they are about when several images are read
// at once. A capture takes the lines the calling thread writes there instead.
#pragma once

#include <string>
#include <vector>

namespace vesk::detail {

// While one lives, what its thread writes through stderr (the C stream) is
// kept here instead of printed; every other thread's writes go through as
// before. Only the stream is diverted, not the file descriptor: text written
// straight to descriptor 2, or through std::cerr, is not caught.
class StandardErrorCapture {
public:
    StandardErrorCapture();
    ~StandardErrorCapture();
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // The non-empty lines written so far, without their line ends.
    std::vector<std::string> lines() const;

private:
    std::string m_text;
    std::string* m_outer = nullptr;
    bool m_diverted = false;
};

}  // namespace vesk::detail
