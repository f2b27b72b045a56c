// JPEG through libjpeg-turbo, set up as the imaging library sets it up: its
// default (accurate integer) inverse DCT and smooth chroma upsampling, colour
// converted by the library straight into the engine's word layout, and the
// Exif orientation applied. Only 8-bit grey, YCbCr and RGB files are taken
// (sequential or progressive, Huffman or arithmetic coded, any sampling the
// library accepts); anything else, any warning or error, and any Exif block
// that is not plainly well formed goes back to the imaging library.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
// The coefficient buffer of a decompressor in buffered-image mode, which the
// decode by components fills in from the others.
#include <jpegint.h>

#include "image_io/direct_decode.h"
#include "image_io/jpeg_session.h"
#include "infra/parallel.h"
#include "vesk/large_buffer.h"

namespace vesk::detail {

namespace {

// Largest sizes the imaging library decodes without its size variables set.
constexpr std::uint64_t kMaxSide = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 30;

// Below this many pixels one more decompressor costs more than it saves.
constexpr std::uint64_t kPixelsPerDecodeThread = std::uint64_t{1} << 19;
// Every band but the first entropy-decodes all the rows above it again (40 to
// 75 % of a whole decode on photos), so the last band's time stays above that
// share whatever the count: beyond a few bands more threads only add work, and
// on a busy machine many bands take longer than one.
constexpr int kMaxDecodeBands = kMostDirectDecodeThreads - 1;
// The decode by components takes two threads.
constexpr int kMinThreadsByComponents = 2;

// Rows handed to libjpeg per call: enough to cover an MCU row of any sampling.
constexpr int kChunkRows = 16;

using ErrorManager = JpegErrorManager;
using Session = JpegSession;

bool readHeader(Session& session, const std::uint8_t* data, const std::size_t size) {
    if (setjmp(session.error.jump)) return false;
    jpeg_create_decompress(&session.cinfo);
    jpeg_mem_src(&session.cinfo, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&session.cinfo, JPEG_APP0 + 1, 0xFFFF);
    return jpeg_read_header(&session.cinfo, TRUE) == JPEG_HEADER_OK;
}

}  // namespace

bool decodableJpegLayout(const jpeg_decompress_struct& cinfo) {
    if (cinfo.data_precision != 8) return false;
    if (cinfo.num_components == 1) return cinfo.jpeg_color_space == JCS_GRAYSCALE;
    return cinfo.num_components == 3 &&
           (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB);
}

namespace {

// ---- Exif orientation ------------------------------------------------------

struct Tiff {
    const std::uint8_t* data;
    std::size_t size;
    bool bigEndian;

    bool has(const std::uint64_t offset, const std::uint64_t count) const {
        return offset <= size && count <= size - offset;
    }
    std::uint32_t number(const std::size_t offset, const int bytes) const {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; i++) {
            const std::uint32_t byte = data[offset + (bigEndian ? i : bytes - 1 - i)];
            value = value << 8 | byte;
        }
        return value;
    }
};

std::uint64_t tiffTypeBytes(const std::uint32_t type) {
    static const std::uint8_t bytes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type >= 1 && type <= 12 ? bytes[type] : 0;
}

// The orientation (1 to 8) of a first-directory Exif block, 1 when there is
// none; 0 for anything unusual, which the imaging library may read otherwise.
int orientationOfExif(const std::uint8_t* block, const std::size_t length) {
    static const std::uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (length < sizeof header + 8 || std::memcmp(block, header, sizeof header) != 0) return 0;
    Tiff tiff{block + sizeof header, length - sizeof header, false};
    if (tiff.data[0] == 'M' && tiff.data[1] == 'M') {
        tiff.bigEndian = true;
    } else if (tiff.data[0] != 'I' || tiff.data[1] != 'I') {
        return 0;
    }
    if (tiff.number(2, 2) != 42) return 0;
    const std::uint32_t directory = tiff.number(4, 4);
    if (directory != 8 || !tiff.has(directory, 2)) return 0;
    const std::uint32_t entries = tiff.number(directory, 2);
    if (!tiff.has(directory + 2, std::uint64_t{12} * entries + 4)) return 0;
    int orientation = 1;
    bool seen = false;
    for (std::uint32_t i = 0; i < entries; i++) {
        const std::size_t entry = directory + 2 + 12 * std::size_t{i};
        const std::uint32_t tag = tiff.number(entry, 2);
        const std::uint32_t type = tiff.number(entry + 2, 2);
        const std::uint64_t count = tiff.number(entry + 4, 4);
        const std::uint64_t bytes = tiffTypeBytes(type) * count;
        if (tiffTypeBytes(type) == 0) return 0;
        if (bytes > 4 && !tiff.has(tiff.number(entry + 8, 4), bytes)) return 0;
        if (tag != 0x0112) continue;
        if (seen || type != 3 || count != 1) return 0;
        seen = true;
        orientation = static_cast<int>(tiff.number(entry + 8, 2));
        if (orientation < 1 || orientation > 8) return 0;
    }
    return orientation;
}

}  // namespace

// The imaging library reads the first APP1 segment as Exif.
int jpegOrientation(const jpeg_decompress_struct& cinfo) {
    for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 1) continue;
        if (marker->data_length != marker->original_length) return 0;
        return orientationOfExif(marker->data, marker->data_length);
    }
    return 1;
}

[[noreturn]] void jumpBackFromJpeg(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

void onJpegMessage(j_common_ptr cinfo, const int level) {
    if (level >= 0) return;
    const JpegErrorManager& manager = *reinterpret_cast<const JpegErrorManager*>(cinfo->err);
    const bool dcOutOfOrder =
        manager.base.msg_code == JWRN_BOGUS_PROGRESSION && manager.base.msg_parm.i[1] == 0;
    if (manager.dcLeftOut && dcOutOfOrder) return;
    jumpBackFromJpeg(cinfo);
}

void printNoJpegMessage(j_common_ptr) {}

namespace {

bool decodableLayout(const jpeg_decompress_struct& cinfo) { return decodableJpegLayout(cinfo); }
int orientationOf(const jpeg_decompress_struct& cinfo) { return jpegOrientation(cinfo); }

// ---- Rows into words -------------------------------------------------------

// Where the decoded rows go: the packed image and how a source pixel (x, y)
// lands in it for the orientation.
struct Target {
    std::uint32_t* pixels;
    int sourceWidth;
    int sourceHeight;
    int orientation;

    int width() const { return orientation >= 5 ? sourceHeight : sourceWidth; }

    // The first output pixel of source row y and the step between the
    // output pixels of consecutive source columns.
    std::ptrdiff_t rowStart(const int y) const {
        const std::ptrdiff_t w = width();
        const int lastX = sourceWidth - 1, lastY = sourceHeight - 1;
        switch (orientation) {
        case 2: return y * w + lastX;
        case 3: return (lastY - y) * w + lastX;
        case 4: return (lastY - y) * w;
        case 5: return y;
        case 6: return lastY - y;
        case 7: return static_cast<std::ptrdiff_t>(lastX) * w + (lastY - y);
        case 8: return static_cast<std::ptrdiff_t>(lastX) * w + y;
        default: return y * w;
        }
    }
    std::ptrdiff_t columnStep() const {
        switch (orientation) {
        case 2:
        case 3: return -1;
        case 5:
        case 6: return width();
        case 7:
        case 8: return -static_cast<std::ptrdiff_t>(width());
        default: return 1;
        }
    }
};

// Sizes the output buffer; in huge pages when a thread of its own touches
// them beside the decode.
void sizeBuffer(std::vector<std::uint32_t>& pixels, const std::size_t count, const bool besideTheDecode) {
    if (besideTheDecode) {
        pixels.reserve(count);
        vesk::adviseHugePages(pixels.data(), count * sizeof(std::uint32_t));
    }
    pixels.resize(count);
}

void clearHighBytes(std::uint32_t* words, const std::size_t count) {
    for (std::size_t i = 0; i < count; i++) words[i] &= 0x00FFFFFFu;
}

// Starts the session's decompression and skips to source row first, which
// for any band but the first entropy-decodes every row above it.
bool startAt(Session& session, const int first, const std::uint64_t width, const std::uint64_t height) {
    if (setjmp(session.error.jump)) return false;
    jpeg_decompress_struct& cinfo = session.cinfo;
    cinfo.out_color_space = JCS_EXT_BGRX;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != width || cinfo.output_height != height || cinfo.output_components != 4)
        return false;
    return first == 0 ||
           jpeg_skip_scanlines(&cinfo, static_cast<JDIMENSION>(first)) == static_cast<JDIMENSION>(first);
}

// Decodes source rows [first, end) of the started session into target;
// chunk holds kChunkRows rows of words when the target is turned.
bool readRows(Session& session, const int first, const int end, const Target& target, std::uint32_t* chunk) {
    if (setjmp(session.error.jump)) return false;
    jpeg_decompress_struct& cinfo = session.cinfo;
    const std::size_t width = static_cast<std::size_t>(target.sourceWidth);
    const bool straight = target.orientation == 1;
    JSAMPROW rows[kChunkRows];
    for (int y = first; y < end;) {
        const int count = end - y < kChunkRows ? end - y : kChunkRows;
        for (int i = 0; i < count; i++) {
            std::uint32_t* row = straight ? target.pixels + (y + i) * width : chunk + i * width;
            rows[i] = reinterpret_cast<JSAMPROW>(row);
        }
        int done = 0;
        while (done < count) {
            const JDIMENSION got =
                jpeg_read_scanlines(&cinfo, rows + done, static_cast<JDIMENSION>(count - done));
            if (got == 0) return false;
            done += static_cast<int>(got);
        }
        for (int i = 0; i < count; i++) {
            std::uint32_t* const row = reinterpret_cast<std::uint32_t*>(rows[i]);
            clearHighBytes(row, width);
            if (straight) continue;
            std::uint32_t* out = target.pixels + target.rowStart(y + i);
            const std::ptrdiff_t step = target.columnStep();
            for (std::size_t x = 0; x < width; x++, out += step) *out = row[x];
        }
        y += count;
    }
    // The last band reads on to the end of the image, where libjpeg checks
    // what follows the last row; the others stop at their last row.
    if (end == target.sourceHeight) {
        if (cinfo.buffered_image) jpeg_finish_output(&cinfo);
        jpeg_finish_decompress(&cinfo);
    } else {
        jpeg_abort_decompress(&cinfo);
    }
    return true;
}

bool littleEndianWords() {
    const std::uint32_t word = 0x04030201u;
    std::uint8_t first;
    std::memcpy(&first, &word, 1);
    return first == 1;
}

bool sizeVariablesSet() {
    return std::getenv("OPENCV_IO_MAX_IMAGE_WIDTH") || std::getenv("OPENCV_IO_MAX_IMAGE_HEIGHT") ||
           std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
}

// Reads the header into the session; the orientation (1 to 8) of a file this
// decoder takes, 0 for one it leaves to the imaging library.
int acceptedOrientation(Session& header, const std::uint8_t* data, const std::size_t size) {
    // The words are filled byte by byte in blue, green, red, unused order.
    if (!littleEndianWords() || sizeVariablesSet()) return 0;
    if (!readHeader(header, data, size) || !decodableLayout(header.cinfo)) return 0;
    const std::uint64_t width = header.cinfo.image_width, height = header.cinfo.image_height;
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
        return 0;
    return orientationOf(header.cinfo);
}

// ---- A progressive file's scans by component ---------------------------

// A progressive file codes every AC scan for one component, and no AC scan
// depends on the DC coefficients, so a decompressor given some of the scans
// decodes exactly those scans' coefficients. Two of them entropy-decode a
// colour file side by side (the serial part of a progressive decode, and
// nearly all of it): one the first component's AC scans (the luma, about
// four fifths of a photo's data), one the DC scans and the other
// components' AC scans. The first then takes the other's coefficients into
// its own buffer and makes the pixels from them, as one decompressor of the
// whole file would. (A third for the third component gained nothing: the
// first's share bounds the time, and each decompressor holds a whole
// image's coefficients.)
bool byComponents(const jpeg_decompress_struct& cinfo, const int available) {
    const std::uint64_t pixels = std::uint64_t{cinfo.image_width} * cinfo.image_height;
    return cinfo.progressive_mode && cinfo.num_components == 3 && available >= kMinThreadsByComponents &&
           pixels >= kPixelsPerDecodeThread;
}

// The file's segments shared out: both streams hold every one but the
// scans. The first component's AC scans go to the first stream, the DC scans
// and the other components' AC scans to the second. The first stream also
// takes the DC refinement scans, or every DC scan when some component has
// no refinement: the library takes a component's quantisation table at its
// first scan, so each component must appear there, and the refinements are
// the smaller scans. leftOutDc says whether any DC scan was left out of the
// first stream. False for a layout other than a plain sequence of segments
// and scans up to the end marker in which every component's first DC scan
// comes before its AC scans (the whole file's decode warns of any other
// order), or with a quantisation table defined after the first scan.
bool scansByComponent(const std::uint8_t* data, const std::size_t size, const jpeg_decompress_struct& cinfo,
                      std::vector<std::uint8_t> (&streams)[2], bool& leftOutDc) {
    enum class Kind { Segment, DcFirst, DcRefinement, LumaAc, OtherAc, End };
    struct Piece {
        std::size_t from, to;
        Kind kind;
    };
    std::vector<Piece> pieces;
    bool dcSeen[MAX_COMPONENTS] = {};
    bool refined[MAX_COMPONENTS] = {};
    bool scanSeen = false;
    const auto componentOf = [&](const std::uint8_t id) {
        for (int c = 0; c < cinfo.num_components; c++)
            if (cinfo.comp_info[c].component_id == id) return c;
        return -1;
    };
    std::size_t at = 2;
    for (;;) {
        if (at + 2 > size || data[at] != 0xFF) return false;
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xFF) {  // a fill byte
            at++;
            continue;
        }
        if (marker == JPEG_EOI) {
            pieces.push_back({at, at + 2, Kind::End});
            break;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8) || at + 4 > size)
            return false;
        const std::size_t length = std::size_t{data[at + 2]} << 8 | data[at + 3];
        if (length < 2 || length > size - at - 2) return false;
        const std::size_t end = at + 2 + length;
        if (marker != 0xDA) {
            if (marker == 0xDB && scanSeen) return false;
            pieces.push_back({at, end, Kind::Segment});
            at = end;
            continue;
        }
        scanSeen = true;
        const int count = data[at + 4];
        if (count < 1 || length < std::size_t{6} + 2 * static_cast<std::size_t>(count)) return false;
        const int spectralStart = data[at + 5 + 2 * count];
        const int high = data[at + 7 + 2 * count] >> 4;
        Kind kind = Kind::OtherAc;
        if (spectralStart == 0) {
            kind = high == 0 ? Kind::DcFirst : Kind::DcRefinement;
            for (int i = 0; i < count; i++) {
                const int c = componentOf(data[at + 5 + 2 * i]);
                if (c < 0) return false;
                dcSeen[c] = true;
                if (high != 0) refined[c] = true;
            }
        } else {
            const int c = count == 1 ? componentOf(data[at + 5]) : -1;
            if (c < 0 || !dcSeen[c]) return false;
            if (c == 0) kind = Kind::LumaAc;
        }
        // The entropy-coded data runs to the first marker that is not a
        // stuffed zero or a restart.
        std::size_t next = end;
        for (;;) {
            const void* found = std::memchr(data + next, 0xFF, size - next);
            if (found == nullptr) return false;
            next = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
            if (next + 1 >= size) return false;
            const std::uint8_t after = data[next + 1];
            if (after != 0x00 && (after < 0xD0 || after > 0xD7)) break;
            next += 2;
        }
        pieces.push_back({at, next, kind});
        at = next;
    }
    leftOutDc = true;
    for (int c = 0; c < cinfo.num_components; c++) leftOutDc = leftOutDc && refined[c];
    for (std::vector<std::uint8_t>& stream : streams) {
        stream.clear();
        stream.reserve(size);
        stream.insert(stream.end(), data, data + 2);
    }
    for (const Piece& piece : pieces) {
        const bool first = piece.kind != Kind::OtherAc && (piece.kind != Kind::DcFirst || !leftOutDc);
        const bool second = piece.kind != Kind::LumaAc;
        if (first) streams[0].insert(streams[0].end(), data + piece.from, data + piece.to);
        if (second) streams[1].insert(streams[1].end(), data + piece.from, data + piece.to);
    }
    return true;
}

// Reads the second stream whole into its own coefficients.
bool readCoefficients(Session& session, const std::vector<std::uint8_t>& stream, jvirt_barray_ptr*& arrays) {
    if (!readHeader(session, stream.data(), stream.size())) return false;
    if (setjmp(session.error.jump)) return false;
    arrays = jpeg_read_coefficients(&session.cinfo);
    return arrays != nullptr;
}

// Reads the first stream whole in buffered-image mode, ready to take the
// other coefficients and make the pixels. No block smoothing: the
// coefficients end up complete, where the whole file's decode uses none.
bool readForOutput(Session& session, const std::vector<std::uint8_t>& stream, const bool dcLeftOut,
                   const std::uint64_t width, const std::uint64_t height) {
    // Its DC coefficients are taken from the other decompressor.
    session.error.dcLeftOut = dcLeftOut;
    if (!readHeader(session, stream.data(), stream.size())) return false;
    if (setjmp(session.error.jump)) return false;
    jpeg_decompress_struct& cinfo = session.cinfo;
    cinfo.out_color_space = JCS_EXT_BGRX;
    cinfo.buffered_image = TRUE;
    cinfo.do_block_smoothing = FALSE;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != width || cinfo.output_height != height || cinfo.output_components != 4)
        return false;
    for (;;) {
        const int state = jpeg_consume_input(&cinfo);
        if (state == JPEG_REACHED_EOI) return cinfo.coef != nullptr && cinfo.coef->coef_arrays != nullptr;
        if (state == JPEG_SUSPENDED) return false;
    }
}

// Starts the output pass from the coefficient buffer, now complete.
bool startOutput(Session& session) {
    if (setjmp(session.error.jump)) return false;
    return jpeg_start_output(&session.cinfo, session.cinfo.input_scan_number) == TRUE;
}

// True when coefficients [first, end) of component c are known to their
// last bit, so that the whole file's decode would not smooth them either.
bool complete(const jpeg_decompress_struct& cinfo, const int c, const int first = 0,
              const int end = DCTSIZE2) {
    if (cinfo.coef_bits == nullptr) return false;
    for (int k = first; k < end; k++)
        if (cinfo.coef_bits[c][k] != 0) return false;
    return true;
}

// Copies component c's coefficients (only the DC ones for the first
// component), padding blocks included, from the decompressor that read them
// into the one that makes the pixels.
bool takeCoefficients(Session& from, jvirt_barray_ptr source, Session& into, const int c) {
    if (setjmp(into.error.jump)) return false;
    if (setjmp(from.error.jump)) return false;
    const jpeg_component_info& component = into.cinfo.comp_info[c];
    // The buffers are sized as the library sizes them: whole MCUs.
    const auto roundUp = [](const JDIMENSION n, const int multiple) {
        const JDIMENSION m = static_cast<JDIMENSION>(multiple);
        return (n + m - 1) / m * m;
    };
    const JDIMENSION rows = roundUp(component.height_in_blocks, component.v_samp_factor);
    const JDIMENSION columns = roundUp(component.width_in_blocks, component.h_samp_factor);
    jvirt_barray_ptr target = into.cinfo.coef->coef_arrays[c];
    for (JDIMENSION row = 0; row < rows; row++) {
        JBLOCKARRAY in = from.cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&from.cinfo),
                                                            source, row, 1, FALSE);
        JBLOCKARRAY out = into.cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&into.cinfo),
                                                             target, row, 1, TRUE);
        if (c == 0) {
            for (JDIMENSION b = 0; b < columns; b++) out[0][b][0] = in[0][b][0];
        } else {
            std::memcpy(out[0], in[0], columns * sizeof(JBLOCK));
        }
    }
    return true;
}

// The decode by components into image; NotHandled for anything it does not
// expect, which the plain decode then takes.
DirectDecode decodeByComponents(const std::uint8_t* data, const std::size_t size, Session& header,
                                const int orientation, PackedImage& image, const int threads) {
    const std::uint64_t width = header.cinfo.image_width, height = header.cinfo.image_height;
    std::vector<std::uint8_t> streams[2];
    bool dcLeftOut = false;
    if (!scansByComponent(data, size, header.cinfo, streams, dcLeftOut)) return DirectDecode::NotHandled;

    Session output, others;
    jvirt_barray_ptr* arrays = nullptr;
    char failed[2] = {0, 0};
    PackedImage decoded;
    decoded.width = static_cast<int>(orientation >= 5 ? height : width);
    decoded.height = static_cast<int>(orientation >= 5 ? width : height);
    const int components = header.cinfo.num_components;
    vesk::detail::WorkerPool pool(std::min(threads, 3));
    pool.run(3, [&](const int task) {
        if (task == 2) {
            sizeBuffer(decoded.pixels, static_cast<std::size_t>(width * height), pool.size() > 1);
            return;
        }
        if (task == 0) {
            failed[0] =
                !readForOutput(output, streams[0], dcLeftOut, width, height) || !complete(output.cinfo, 0, 1);
            return;
        }
        bool read = readCoefficients(others, streams[1], arrays) && complete(others.cinfo, 0, 0, 1);
        for (int c = 1; c < components && read; c++) read = complete(others.cinfo, c);
        failed[1] = !read;
        // Its coefficients read, the stream is not read again (the first
        // decompressor keeps its source until it is finished).
        streams[1] = std::vector<std::uint8_t>();
    });
    if (failed[0] || failed[1]) return DirectDecode::NotHandled;
    for (int c = 0; c < components; c++)
        if (!takeCoefficients(others, arrays[c], output, c)) return DirectDecode::NotHandled;
    jpeg_abort_decompress(&others.cinfo);
    if (!startOutput(output)) return DirectDecode::NotHandled;
    const Target target{decoded.pixels.data(), static_cast<int>(width), static_cast<int>(height),
                        orientation};
    std::vector<std::uint32_t> chunk(orientation == 1 ? 0 : kChunkRows * static_cast<std::size_t>(width));
    if (!readRows(output, 0, static_cast<int>(height), target, chunk.data())) return DirectDecode::NotHandled;
    image = std::move(decoded);
    return DirectDecode::Decoded;
}

// The threads a decode of the accepted header keeps busy out of `available`.
JpegDecodeThreads threadsFor(Session& header, const int available) {
    const std::uint64_t pixels = std::uint64_t{header.cinfo.image_width} * header.cinfo.image_height;
    JpegDecodeThreads chosen;
    // A progressive file is decoded whole before its first row comes out, so
    // bands would each repeat all of that: it takes one.
    chosen.bands = jpeg_has_multiple_scans(&header.cinfo)
                       ? 1
                       : vesk::detail::threadsForWork(std::min(kMaxDecodeBands, available),
                                                      static_cast<long long>(pixels),
                                                      static_cast<long long>(kPixelsPerDecodeThread));
    // On a large image one more thread takes the output buffer's page faults
    // while the bands start (most of all while a progressive file's scans are read).
    chosen.buffer = pixels >= kPixelsPerDecodeThread ? 1 : 0;
    if (byComponents(header.cinfo, available)) chosen.components = 1;
    return chosen;
}

// bands > 0 cuts the rows into exactly that many bands; 0 chooses by threads.
DirectDecode decode(const std::uint8_t* data, const std::size_t size, PackedImage& image, const int threads,
                    const int forcedBands) {
    Session header;
    const int orientation = acceptedOrientation(header, data, size);
    if (orientation == 0) return DirectDecode::NotHandled;
    const std::uint64_t width = header.cinfo.image_width, height = header.cinfo.image_height;

    const std::uint64_t pixels = width * height;
    const int available = vesk::resolveThreadCount(threads);
    if (forcedBands == 0 && byComponents(header.cinfo, available)) {
        // The plain decode below reads the file afresh and decides, with
        // half the coefficient memory.
        try {
            if (decodeByComponents(data, size, header, orientation, image, available) ==
                DirectDecode::Decoded)
                return DirectDecode::Decoded;
        } catch (const std::bad_alloc&) {
        }
        image = PackedImage();
    }
    const JpegDecodeThreads chosen = threadsFor(header, available);
    const int bands =
        forcedBands > 0 ? static_cast<int>(std::min<std::uint64_t>(forcedBands, height)) : chosen.bands;
    vesk::detail::WorkerPool pool(std::min(available, bands + chosen.buffer));

    std::vector<std::unique_ptr<Session>> own(static_cast<std::size_t>(bands));
    for (int band = 1; band < bands; band++)
        own[static_cast<std::size_t>(band)] = std::make_unique<Session>();
    const auto session = [&](const int band) -> Session& {
        return band == 0 ? header : *own[static_cast<std::size_t>(band)];
    };
    const auto rowsOf = [&](const int band) {
        return vesk::detail::splitRange(static_cast<int>(height), bands, band);
    };
    std::vector<char> failed(static_cast<std::size_t>(bands), 0);

    PackedImage decoded;
    decoded.width = static_cast<int>(orientation >= 5 ? height : width);
    decoded.height = static_cast<int>(orientation >= 5 ? width : height);
    pool.run(bands + 1, [&](const int task) {
        if (task == bands) {
            sizeBuffer(decoded.pixels, static_cast<std::size_t>(pixels), pool.size() > 1);
            return;
        }
        const bool started = (task == 0 || readHeader(session(task), data, size)) &&
                             startAt(session(task), rowsOf(task).first, width, height);
        failed[static_cast<std::size_t>(task)] = !started;
    });
    for (const char bad : failed)
        if (bad) return DirectDecode::NotHandled;

    const Target target{decoded.pixels.data(), static_cast<int>(width), static_cast<int>(height),
                        orientation};
    pool.run(bands, [&](const int band) {
        std::vector<std::uint32_t> chunk(orientation == 1 ? 0 : kChunkRows * static_cast<std::size_t>(width));
        const std::pair<int, int> rows = rowsOf(band);
        failed[static_cast<std::size_t>(band)] =
            !readRows(session(band), rows.first, rows.second, target, chunk.data());
    });
    for (const char bad : failed)
        if (bad) return DirectDecode::NotHandled;
    image = std::move(decoded);
    return DirectDecode::Decoded;
}

}  // namespace

DirectDecode decodeJpegInBands(const std::uint8_t* data, const std::size_t size, PackedImage& image,
                               const int threads, const int bands) {
    image = PackedImage();
    try {
        return decode(data, size, image, threads, bands);
    } catch (const std::bad_alloc&) {
        image = PackedImage();
        return DirectDecode::NotHandled;
    }
}

DirectDecode decodeJpegByComponents(const std::uint8_t* data, const std::size_t size, PackedImage& image,
                                    const int threads) {
    image = PackedImage();
    try {
        Session header;
        const int orientation = acceptedOrientation(header, data, size);
        if (orientation == 0 || !header.cinfo.progressive_mode || header.cinfo.num_components != 3)
            return DirectDecode::NotHandled;
        return decodeByComponents(data, size, header, orientation, image, vesk::resolveThreadCount(threads));
    } catch (const std::bad_alloc&) {
        image = PackedImage();
        return DirectDecode::NotHandled;
    }
}

JpegDecodeThreads jpegDecodeThreads(const std::uint8_t* data, const std::size_t size, const int threads) {
    try {
        Session header;
        if (acceptedOrientation(header, data, size) == 0) return JpegDecodeThreads();
        return threadsFor(header, vesk::resolveThreadCount(threads));
    } catch (const std::bad_alloc&) {
        return JpegDecodeThreads();
    }
}

DirectDecode decodeJpegDirectly(const std::uint8_t* data, const std::size_t size, PackedImage& image,
                                const int threads) {
    return decodeJpegInBands(data, size, image, threads, 0);
}

}  // namespace vesk::detail
