#include "vesk/Vesk.h"
#include "vesk/utils.h"

#include "utils/arguments.h"

bool Vesk::SaveLabels(const std::vector<int>& labels, const int& width, const int& height,
                      const std::string& filename, const std::string& path) {
    std::size_t count = 0;
    if (!vesk::detail::pixelCountInRange(width, height, count) || labels.size() < count) return false;
    // No separator is inserted: the directory is a plain prefix.
    return vesk::replaceFileContents(path + filename, labels.data(), count * sizeof(int));
}
