// The codecs module: the only code of the project that links the imaging
// library's codecs library, whose ~120 dependent libraries cost a process
// start several times what the rest of a small run costs. The library loads
// this module the first time it needs a codec (codecs.cpp).
#include "codecs/codecs_module.h"

#include <opencv2/imgcodecs.hpp>

namespace {

cv::Mat readFile(const std::string& path, const int flags) { return cv::imread(path, flags); }

bool encodeImage(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& encoded,
                 const std::vector<int>& params) {
    return cv::imencode(extension, image, encoded, params);
}

constexpr vesk::detail::CodecsTable kTable = {vesk::detail::kCodecsInterfaceVersion, CV_VERSION, &readFile,
                                              &encodeImage};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vesk::detail::CodecsTable* vesk_codecs_table() {
    return &kTable;
}
