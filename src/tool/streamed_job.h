// The tool's job on an image streamed in bands (runStreamedToolJob), with the
// segmentation given, so that its inputs, outputs and failures are one code
// path whatever segments the bands.
#pragma once

#include <cstdint>
#include <functional>

#include "streaming/streamed_segmentation.h"
#include "vesk/tool.h"

namespace vesk::detail {

using StreamedSegmentation =
    std::function<int(RowSource& source, MaskRowSource* mask, const SegmentOptions& options,
                      const StreamLimits& limits, LabelRowSink& sink)>;

// runStreamedToolJob's steps with segment in place of segmentStreamed; never
// throws. bandRows as StreamLimits::bandRows (0: the run chooses).
ToolResult runStreamedJob(const ToolJob& job, std::uint64_t memoryBytes, const ToolProgress& progress,
                          const StreamedSegmentation& segment, int bandRows = 0);

}  // namespace vesk::detail
