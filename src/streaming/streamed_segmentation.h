// The tool's segmentation of an image too large to hold in memory: the input
// is read band by band (more than once), what does not fit the budget lives in
// temporary files, and the labels come out band by band, top to bottom. The
// labels are exactly those of the in-memory run of the same image.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "vesk/error.h"
#include "vesk/segment.h"

namespace vesk::detail {

// A failure of a streamed run, with the kind and line the front ends report.
class StreamFailure : public std::runtime_error {
public:
    explicit StreamFailure(Error error) : std::runtime_error(error.message), m_error(std::move(error)) {}
    const Error& error() const { return m_error; }

private:
    Error m_error;
};

// The input's pixels as packed words (blue in bits 0-7, green 8-15, red
// 16-23), exactly as loadImage packs them, row by row from the top.
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Reads the next `rows` rows into words (rows * width words). Throws
    // vesk::detail::StreamFailure (below) when the input cannot be read.
    virtual void readRows(std::uint32_t* words, int rows) = 0;
};

// A mask in step with the image: one byte a pixel, non-zero inside, row by
// row from the top.
class MaskRowSource {
public:
    virtual ~MaskRowSource() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Reads the next `rows` rows into inside (rows * width bytes). Throws
    // StreamFailure when the mask cannot be read.
    virtual void readRows(std::uint8_t* inside, int rows) = 0;
};

// Where the labels go, band by band from the top, each band with the packed
// pixels of the same rows (for the contour image).
class LabelRowSink {
public:
    virtual ~LabelRowSink() = default;
    virtual void writeRows(const std::int32_t* labels, const std::uint32_t* words, int firstRow,
                           int rows) = 0;
};

struct StreamLimits {
    // Peak memory the run may use, all its buffers together.
    std::uint64_t memoryBytes = 0;
    // Where the temporary files go (beside the outputs); removed on every exit.
    std::string temporaryDirectory;
    // As Vesk::SetThreadCount: 0 means every CPU.
    int threads = 0;
    // Rows per band; 0 lets the run choose from memoryBytes. The labels are
    // the same at every band size.
    int bandRows = 0;
};

// The start of the line of a budget too small for the run's smallest band;
// the run does not know the file, so a caller that does names it after
// "image", as the tool's other size refusals do.
constexpr const char* kTooLargeForBudget = "Error : image is too large";

// Segments the source's image as vesk::segment segments its packed words
// with options, the mask (null: every pixel inside) read in step with it,
// and hands the labels to sink (-1 outside the mask); returns the number of
// labels. Default options give the tool's run, Vesk::DoSuperpixelSegmentation,
// at any weight (the weight is not checked: vesk::segment's refusal of one
// is the caller's). The options' mask, threads and colour space are not
// taken: the mask comes as its row source, the threads from limits, and the
// colours are the tool's Lab. The source and the mask are read once; what
// later passes need of them is kept in temporary files under
// limits.temporaryDirectory. Throws StreamFailure with its vesk::Error when
// a read, a temporary file or the memory fails, and with BadArgument for
// other options vesk::segment refuses or a mask of another size.
int segmentStreamed(RowSource& source, MaskRowSource* mask, const SegmentOptions& options,
                    const StreamLimits& limits, LabelRowSink& sink);

}  // namespace vesk::detail
