// The page's files, built into the library from src/report/assets/ so that an
// installed program writes the same page without any file of its own.
#pragma once

#include <cstddef>

namespace vesk::detail {

struct ReportAsset {
    const char* name;
    const unsigned char* data;
    std::size_t size;
};

extern const ReportAsset kReportAssets[];
extern const std::size_t kReportAssetCount;

}  // namespace vesk::detail
