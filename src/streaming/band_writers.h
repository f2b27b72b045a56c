// The outputs of a streamed run, written band by band as the labels come:
// the label file (int32 labels, rows appended) and the contour image (the
// boundaries painted as DrawContoursAroundSegments paints them, encoded as
// encodePng encodes the whole image), each into its temporary file, renamed
// over the outputs only when both are complete, as the tool commits its pair.
// The files are byte for byte those of the in-memory run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "render/png_encoder.h"
#include "streaming/streamed_segmentation.h"
#include "streaming/tiled_tiff.h"
#include "vesk/utils.h"

namespace vesk::detail {

class ToolOutputWriter : public LabelRowSink {
public:
    // An empty name skips that output. firstBand, when set, is called once,
    // before the first band is written.
    ToolOutputWriter(int width, int height, std::string contourFile, std::string labelFile,
                     std::uint32_t colour, int threads, std::function<void()> firstBand = {});
    ~ToolOutputWriter() override;

    // Also writes the labels and the contour image as tiled BigTIFF files
    // (TiledTiffWriter), committed with the pair; an empty name skips one.
    // Called before the first band. Throws StreamFailure as writeRows does.
    void addTiledOutputs(const std::string& labelTiff, const std::string& contourTiff);
    ToolOutputWriter(const ToolOutputWriter&) = delete;
    ToolOutputWriter& operator=(const ToolOutputWriter&) = delete;

    // Bands must come in order, top to bottom. Throws StreamFailure
    // (SaveFailed, "Error while saving NAME", the errno) when a file cannot
    // be written; nothing of it is left then.
    void writeRows(const std::int32_t* labels, const std::uint32_t* words, int firstRow, int rows) override;

    // Renames both complete files over the outputs (commitPendingFiles).
    // Throws StreamFailure as writeRows does, naming the contour image when
    // its file failed, else the label file, and std::logic_error when rows
    // are missing.
    void commit();

    // The bytes the writer holds at most, beside the caller's band.
    static std::uint64_t heldBytes(int width, int threads);

private:
    void preparePainting();
    // Runs a step of a tiled output, every output dropped when it fails.
    template <typename Step>
    void guarded(const Step& step);
    void paintRow(int row);
    [[noreturn]] void fail(const std::string& file, int error);

    int m_width;
    int m_height;
    std::string m_contourFile;
    std::string m_labelFile;
    std::uint32_t m_colour;
    std::function<void()> m_firstBand;
    int m_rowsTaken = 0;
    PendingFile m_contourPending;
    PendingFile m_labelPending;
    std::unique_ptr<PngRowEncoder> m_encoder;
    std::unique_ptr<TiledTiffWriter> m_labelTiff;
    std::unique_ptr<TiledTiffWriter> m_contourTiff;
    // The labels of up to three rows (the one to paint and its neighbours),
    // the words of the row waiting for the one below, and two rows of marks.
    std::vector<std::int32_t> m_window;
    int m_windowRows = 0;
    std::vector<std::uint32_t> m_waiting;
    std::vector<unsigned char> m_above;
    std::vector<unsigned char> m_here;
};

}  // namespace vesk::detail
