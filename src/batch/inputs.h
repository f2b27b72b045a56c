// The planning of a batch's inputs, with what a run that finds no image says.
#pragma once

#include <string>
#include <vector>

#include "vesk/batch.h"

namespace vesk::detail {

struct PlannedInputs {
    std::vector<BatchItem> items;  // as planBatchInputs gives them
    // One line for each input that gave no image, e.g. "no images in photos
    // (1 file skipped: .gif is not a supported format)".
    std::vector<std::string> withoutImages;
};

// planBatchInputs, with the lines of the inputs that gave no image.
PlannedInputs planInputs(const BatchOptions& options);

}  // namespace vesk::detail
