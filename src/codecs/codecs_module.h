// What the codecs module (codecs_module.cpp, built as its own shared object)
// hands the library: the imaging library's file codecs behind one table, so
// the library itself links only the imaging library's core. Both sides are
// built by this project; the version fields catch a module of another build.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vesk::detail {

// Bumped whenever the table below changes.
constexpr int kCodecsInterfaceVersion = 1;

struct CodecsTable {
    int interfaceVersion;
    // The imaging library version the module was built against: a cv::Mat may
    // only cross between two builds of the same library.
    const char* imagingLibraryVersion;
    // cv::imread and cv::imencode themselves, exceptions included.
    cv::Mat (*read)(const std::string& path, int flags);
    bool (*encode)(const std::string& extension, const cv::Mat& image, std::vector<unsigned char>& encoded,
                   const std::vector<int>& params);
};

}  // namespace vesk::detail

// The module's one exported symbol.
#define VESK_CODECS_TABLE_SYMBOL "vesk_codecs_table"
extern "C" const vesk::detail::CodecsTable* vesk_codecs_table();
