#include "vesk/Vesk.h"
#include "vesk/utils.h"

#include <cassert>

bool Vesk::SaveLabels(const std::vector<int>& labels, const int& width, const int& height,
                      const std::string& filename, const std::string& path) {
    const int sz = width * height;
    const std::size_t count = sz > 0 ? static_cast<std::size_t>(sz) : 0;
    assert(labels.size() >= count);
    // No separator is inserted: the directory is a plain prefix.
    return replaceFileContents(path + filename, labels.data(), count * sizeof(int));
}
