#include "vesk/Vesk.h"

#include <algorithm>
#include <cstddef>

#include "engine/neighbours.h"
#include "utils/arguments.h"

namespace {

// True when no pixel of the 8-neighbourhood of the interior pixel at index i
// shares its label; stops at the first match.
bool isStray(const std::vector<int>& labels, const std::size_t i, const int width) {
    const int label = labels[i];
    for (int k = 0; k < 8; k++) {
        const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(dy8[k]) * width + dx8[k];
        if (labels[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + offset)] == label) {
            return false;
        }
    }
    return true;
}

// The map is changed in place, so every decision already sees the rows above
// and the pixels to its left as this pass left them.
void absorbStrayPixels(std::vector<int>& labels, const int width, const int height) {
    if (width < 3 || height < 3) return;
    for (int y = 1; y < height - 1; y++) {
        for (int x = 1; x < width - 1; x++) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            if (isStray(labels, i, width)) labels[i] = labels[i - 1];
        }
    }
}

// Negative labels mark pixels outside any segment: they keep their value and
// take no number of their own.
int renumberByFirstOccurrence(std::vector<int>& labels) {
    int largest = -1;
    for (const int label : labels) largest = std::max(largest, label);
    if (largest < 0) return 0;

    // The table is indexed by the label itself, so it grows with the largest
    // label rather than with the number of distinct ones.
    std::vector<int> renumbered(static_cast<std::size_t>(largest) + 1, -1);
    int count = 0;
    for (int& label : labels) {
        if (label < 0) continue;
        int& entry = renumbered[static_cast<std::size_t>(label)];
        if (entry < 0) entry = count++;
        label = entry;
    }
    return count;
}

}  // namespace

void Vesk::EnforceConnectivityForLargeImages(const int width, const int height, std::vector<int>& labels,
                                             int& numlabels) {
    const char* const function = "EnforceConnectivityForLargeImages";
    vesk::detail::requireLength(labels.size(), vesk::detail::pixelCount(width, height, function), function,
                                "labels");
    absorbStrayPixels(labels, width, height);
    numlabels = renumberByFirstOccurrence(labels);
}
