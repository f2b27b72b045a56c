// The imaging library's file codecs, loaded on first use: cv::imread and
// cv::imencode as the library calls them, through the codecs module
// (codecs_module.h). A process that never calls these never loads the
// codecs library and its dependencies.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vesk::detail::codecs {

// As cv::imread. Throws cv::Exception, whose err is one line saying why, when
// the codecs module cannot be loaded.
cv::Mat imread(const std::string& path, int flags);
// The same, with the lines the codecs print on standard error while they
// read the file (libjpeg's "Premature end of JPEG file", libpng's "libpng
// warning: ...") in messages instead, one each without its line end,
// whether or not the read succeeds.
cv::Mat imread(const std::string& path, int flags, std::vector<std::string>& messages);

// As cv::imencode. Throws cv::Exception as imread when the module cannot be loaded.
bool imencode(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& encoded,
              const std::vector<int>& params = {});

}  // namespace vesk::detail::codecs
