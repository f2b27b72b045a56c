// The direct JPEG decoder against the imaging library over generated files:
// wherever it decodes, its pixels are the library's, at every band count;
// whatever it hands on, the loader's result and line stay the library's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "image_io/direct_decode.h"
#include "image_io/pack.h"
#include "support/mat_images.h"
#include "support/scratch_dir.h"
#include "vesk/image_io.h"

namespace {

using Bytes = std::string;

// Smooth colour ramps with some noise: chroma that varies, so the upsampling
// shows, and detail, so every DCT coefficient is used.
cv::Mat photoLike(const int width, const int height, const unsigned seed) {
    // Each channel is three parts ramp and one part noise. At the last column of a 37-pixel row
    // the ramp is 36 * 255 / 36 = 255, so the sum is at most 255 * 3 + 255 = 1020 and a quarter of
    // it is 255: it fits a byte unclamped. The std::max keeps a side of one pixel from dividing by
    // zero.
    cv::Mat image = vesk_test::noiseMat(width, height, seed);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            cv::Vec3b& p = image.at<cv::Vec3b>(y, x);
            p[0] = static_cast<unsigned char>((x * 255 / std::max(1, width - 1) * 3 + p[0]) / 4);
            p[1] = static_cast<unsigned char>((y * 255 / std::max(1, height - 1) * 3 + p[1]) / 4);
            p[2] = static_cast<unsigned char>(((x + y) * 7 % 256 * 3 + p[2]) / 4);
        }
    return image;
}

// ---- Files made with libjpeg itself ----------------------------------------

enum class Space { Grey, YCbCr, Rgb, Cmyk, Ycck };

// The case tables fill this by position, so a member inserted in the middle shifts the meaning of
// their values. Left empty it gives a sequential 4:2:0 file of quality 85. For RGB and CMYK the
// encoder overrides h and v with 1.
struct Encoding {
    Space space = Space::YCbCr;
    int h = 2, v = 2;  // sampling of the first component; the others 1x1
    int quality = 85;
    bool progressive = false;
    bool arithmetic = false;
    int restartRows = 0;
    int scans = 0;                            // a progressive file cut to its first scans when set
    // Wins over scans when both are given, since the encoder applies it last. libjpeg gets a
    // pointer into this vector, so the Encoding must outlive the compression.
    std::vector<jpeg_scan_info> script = {};  // a progressive file's own scans when set
};

// Progressions other than the library's usual one: the DC coefficients in
// one scan each, never refined, and the DC coded per component, each
// refined on its own.
jpeg_scan_info scan(const std::vector<int>& components, const int ss, const int se, const int ah,
                    const int al) {
    // Zeroed, so unused component slots hold 0; libjpeg has room for four components in a scan. ss
    // to se is the range of coefficients in zigzag order, 0 being the DC. ah and al are the bit
    // positions reached before and by this scan: ah 0 marks a first pass, and al 0 delivers the
    // last bit.
    jpeg_scan_info info{};
    info.comps_in_scan = static_cast<int>(components.size());
    for (std::size_t i = 0; i < components.size(); i++) info.component_index[i] = components[i];
    info.Ss = ss;
    info.Se = se;
    info.Ah = ah;
    info.Al = al;
    return info;
}
// Luma AC comes in two ranges, 1 to 5 and 6 to 63, both without their two lowest bits; later scans
// take them from 2 to 1 and from 1 to 0. Chroma AC needs one refinement, 1 to 0. All coefficients
// thus end complete, which is why the decode by components is expected to take this file.
const std::vector<jpeg_scan_info> kDcUnrefined = {
    scan({0, 1, 2}, 0, 0, 0, 0), scan({0}, 1, 5, 0, 2),  scan({2}, 1, 63, 0, 1),
    scan({1}, 1, 63, 0, 1),      scan({0}, 6, 63, 0, 2), scan({0}, 1, 63, 2, 1),
    scan({2}, 1, 63, 1, 0),      scan({1}, 1, 63, 1, 0), scan({0}, 1, 63, 1, 0)};
// The components advance out of step: the second has all its AC bits before the first gets the
// last bit of its DC, and the third completes its DC after its AC. A decoder relying on the usual
// order of scans would go wrong here.
const std::vector<jpeg_scan_info> kDcPerComponent = {
    scan({0}, 0, 0, 0, 1),  scan({1}, 0, 0, 0, 1), scan({2}, 0, 0, 0, 1),  scan({0}, 1, 63, 0, 1),
    scan({1}, 1, 63, 0, 0), scan({0}, 0, 0, 1, 0), scan({2}, 1, 63, 0, 0), scan({1}, 0, 0, 1, 0),
    scan({2}, 0, 0, 1, 0),  scan({0}, 1, 63, 1, 0)};

// jpeg_std_error installs libjpeg's default handler, which prints a message and exits the process
// on a fatal error. Settings that libjpeg refuses therefore end the whole test program instead of
// failing one case.
Bytes encodeWithLibjpeg(const cv::Mat& bgr, const Encoding& e) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr error;
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    // Given a null buffer, libjpeg allocates the output itself and replaces it as it grows. The
    // final address and length are settled by jpeg_finish_compress, so these two variables must
    // stay in scope until then and are read only afterwards.
    jpeg_mem_dest(&cinfo, &buffer, &length);
    cinfo.image_width = static_cast<JDIMENSION>(bgr.cols);
    cinfo.image_height = static_cast<JDIMENSION>(bgr.rows);
    cv::Mat input;
    switch (e.space) {
    case Space::Grey:
        cv::extractChannel(bgr, input, 1);
        cinfo.input_components = 1;
        cinfo.in_color_space = JCS_GRAYSCALE;
        break;
    case Space::Cmyk:
    case Space::Ycck: {
        const cv::Mat black(bgr.rows, bgr.cols, CV_8U, cv::Scalar(40));
        cv::merge(std::vector<cv::Mat>{bgr, black}, input);
        cinfo.input_components = 4;
        cinfo.in_color_space = JCS_CMYK;
        break;
    }
    default:
        input = bgr;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_EXT_BGR;
    }
    // Needs the input colour space to be set already, and fills the other parameters with
    // defaults, so everything chosen through e has to follow it. By default BGR input is stored as
    // YCbCr and CMYK stays CMYK.
    jpeg_set_defaults(&cinfo);
    // Must come before the sampling factors are set, because jpeg_set_colorspace writes its own
    // for each component.
    if (e.space == Space::Rgb) jpeg_set_colorspace(&cinfo, JCS_RGB);
    if (e.space == Space::Ycck) jpeg_set_colorspace(&cinfo, JCS_YCCK);
    jpeg_set_quality(&cinfo, e.quality, TRUE);
    cinfo.comp_info[0].h_samp_factor = e.h;
    cinfo.comp_info[0].v_samp_factor = e.v;
    for (int c = 1; c < cinfo.num_components; c++)
        cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    if (e.space == Space::Rgb || e.space == Space::Cmyk)
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    // The scan script is built from the colour space and the number of components, so both must be
    // settled by now. For YCbCr it has ten scans; keeping the first six drops the final refinement
    // of DC and AC alike.
    if (e.progressive) jpeg_simple_progression(&cinfo);
    if (e.progressive && e.scans > 0) cinfo.num_scans = e.scans;
    if (!e.script.empty()) {
        cinfo.scan_info = e.script.data();
        cinfo.num_scans = static_cast<int>(e.script.size());
    }
    cinfo.arith_code = e.arithmetic ? TRUE : FALSE;
    cinfo.restart_in_rows = e.restartRows;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(input.ptr<unsigned char>(static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes bytes(reinterpret_cast<const char*>(buffer), length);
    // Destroying the compressor does not release the buffer made for jpeg_mem_dest. It belongs to
    // the caller, who frees it once the bytes are copied.
    std::free(buffer);
    return bytes;
}

Bytes encodeWithLibrary(const cv::Mat& image, const std::vector<int>& params) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(".jpg", image, bytes, params)) throw std::runtime_error("imencode failed");
    return Bytes(bytes.begin(), bytes.end());
}

// ---- Exif blocks written by hand -------------------------------------------

struct Field {
    std::uint16_t tag, type;
    std::uint32_t count, value;  // value: a SHORT in the field's first two bytes, else 32 bits
};

// The defaults give a well-formed little-endian block without entries, from which the cases
// depart. directory counts from the byte order mark, not from the Exif header; 8 puts it straight
// after the mark, the magic number and the offset itself (2 + 2 + 4 bytes).
struct Exif {
    bool bigEndian = false;
    std::vector<Field> fields;
    std::string order;  // replaces "II"/"MM" when set
    int magic = 42;
    std::uint32_t directory = 8;
    std::string header = std::string("Exif\0\0", 6);
    int cutTo = -1;    // keeps only this many bytes of the block
    std::string tail;  // data after the directory (offsets point here)
};

// The length is big-endian whatever the byte order of the block inside, and counts its own two
// bytes but not the marker: a payload of 34 bytes gives 36, written 00 24. The field can describe
// a payload of at most 65533 bytes.
Bytes app1(const Bytes& payload) {
    const std::size_t length = payload.size() + 2;
    return Bytes{'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} + payload;
}

Bytes exifSegment(const Exif& exif) {
    Bytes tiff;
    const auto put = [&](std::uint32_t value, const int bytes) {
        for (int i = 0; i < bytes; i++) {
            // The tag 0x0112 in two bytes: big-endian shifts by 8 and then 0, giving 01 12;
            // little-endian shifts by 0 and then 8, giving 12 01.
            const int shift = exif.bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
            tiff.push_back(static_cast<char>(value >> shift & 0xFF));
        }
    };
    tiff += exif.order.empty() ? (exif.bigEndian ? "MM" : "II") : exif.order;
    put(static_cast<std::uint32_t>(exif.magic), 2);
    // Zeros then fill the gap up to this offset, so the directory lies where the header says: 8
    // needs none, 16 needs eight.
    put(exif.directory, 4);
    while (tiff.size() < exif.directory) tiff.push_back(0);
    put(static_cast<std::uint32_t>(exif.fields.size()), 2);
    for (const Field& f : exif.fields) {
        put(f.tag, 2);
        put(f.type, 2);
        put(f.count, 4);
        // A single SHORT sits at the front of the four-byte value field, which matters in
        // big-endian order: orientation 6 has to be 00 06 00 00, as 00 00 00 06 would read as 0.
        // Other fields use all four bytes, for a value or an offset.
        if (f.type == 3 && f.count == 1) {
            put(f.value, 2);
            put(0, 2);
        } else {
            put(f.value, 4);
        }
    }
    put(0, 4);
    tiff += exif.tail;
    Bytes block = exif.header + tiff;
    // The cut comes before app1 adds the length, so the segment around a shortened block stays
    // consistent and the next marker is still found.
    if (exif.cutTo >= 0) block.resize(static_cast<std::size_t>(exif.cutTo));
    return app1(block);
}

Field orientation(const std::uint32_t value) { return {0x0112, 3, 1, value}; }

// The file with segments put right after its start marker.
Bytes withSegments(const Bytes& jpeg, const Bytes& segments) {
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// ---- The comparison --------------------------------------------------------

enum class Expect { Decoded, NotHandled, Either };

// Either leaves open whether the decoder takes the file, but pixels it does give must still match.
// The name is more than a label: tests search it for words such as cut at, corrupt, progressive,
// grey and refinements to decide what to expect.
struct Case {
    std::string name;
    Bytes bytes;
    Expect expect;
};

std::vector<std::uint32_t> libraryWords(const cv::Mat& decoded) {
    std::vector<std::uint32_t> words;
    EXPECT_TRUE(vesk::detail::packImage(decoded, words));
    return words;
}

// Every thread count the tests take, and band counts from one row a band up.
const int kBandCounts[] = {1, 2, 3, 5, 8, 64};

// A new case has to keep to the naming. A progressive colour file without the word progressive,
// for instance, would be expected to be refused by the decode by components.
std::vector<Case> generatedCases() {
    std::vector<Case> cases;
    const auto add = [&](std::string name, Bytes bytes, const Expect expect) {
        cases.push_back({std::move(name), std::move(bytes), expect});
    };
    // 37 = 2 * 16 + 5 and 23 = 16 + 7, so the last blocks of a row and of a column are partly
    // filled at 8 and at 16 pixels a unit, and the decoder has to crop them.
    const cv::Mat photo = photoLike(37, 23, 5);
    for (const int quality : {5, 50, 95, 100})
        add("quality " + std::to_string(quality),
            encodeWithLibrary(photo, {cv::IMWRITE_JPEG_QUALITY, quality}), Expect::Decoded);
    add("progressive", encodeWithLibrary(photo, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), Expect::Decoded);
    add("optimized", encodeWithLibrary(photo, {cv::IMWRITE_JPEG_OPTIMIZE, 1}), Expect::Decoded);
    add("restart 1", encodeWithLibrary(photo, {cv::IMWRITE_JPEG_RST_INTERVAL, 1}), Expect::Decoded);
    add("restart 3 progressive",
        encodeWithLibrary(photo, {cv::IMWRITE_JPEG_RST_INTERVAL, 3, cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
        Expect::Decoded);
    add("luma and chroma quality",
        encodeWithLibrary(photo, {cv::IMWRITE_JPEG_LUMA_QUALITY, 90, cv::IMWRITE_JPEG_CHROMA_QUALITY, 20}),
        Expect::Decoded);
    cv::Mat grey;
    cv::extractChannel(photo, grey, 2);
    add("grey from the library", encodeWithLibrary(grey, {}), Expect::Decoded);

    struct Made {
        std::string name;
        Encoding encoding;
        int width, height;
        Expect expect;
    };
    // Encodings are positional: {Space::YCbCr, 2, 2, 75, true, false, 0, 6} is 2x2 sampling,
    // quality 75, progressive, Huffman coded, without restarts, cut to six scans. Luma sampled
    // three or four times as wide as chroma may be refused or decoded exactly, hence Either.
    const Made made[] = {
        {"4:2:0", {}, 37, 23, Expect::Decoded},
        {"4:2:2", {Space::YCbCr, 2, 1}, 37, 23, Expect::Decoded},
        {"4:4:4", {Space::YCbCr, 1, 1}, 37, 23, Expect::Decoded},
        {"4:4:0", {Space::YCbCr, 1, 2}, 37, 23, Expect::Decoded},
        {"4:1:1", {Space::YCbCr, 4, 1}, 37, 23, Expect::Either},
        {"3x1 sampling", {Space::YCbCr, 3, 1}, 37, 23, Expect::Either},
        {"4:2:0 progressive", {Space::YCbCr, 2, 2, 75, true}, 37, 23, Expect::Decoded},
        {"4:2:0 arithmetic", {Space::YCbCr, 2, 2, 75, false, true}, 37, 23, Expect::Decoded},
        {"arithmetic progressive", {Space::YCbCr, 2, 1, 75, true, true}, 37, 23, Expect::Decoded},
        {"restart every row", {Space::YCbCr, 2, 2, 75, false, false, 1}, 37, 23, Expect::Decoded},
        {"grey", {Space::Grey, 1, 1}, 37, 23, Expect::Decoded},
        {"grey progressive", {Space::Grey, 1, 1, 60, true}, 37, 23, Expect::Decoded},
        // Its coefficients never refined to their last bits, which the
        // library's decode smooths.
        {"progressive without its refinements",
         {Space::YCbCr, 2, 2, 75, true, false, 0, 6},
         37,
         23,
         Expect::Decoded},
        {"4:4:0 progressive 2x2", {Space::YCbCr, 1, 2, 75, true}, 2, 2, Expect::Decoded},
        {"RGB progressive", {Space::Rgb, 1, 1, 75, true}, 37, 23, Expect::Decoded},
        {"progressive, DC unrefined",
         {Space::YCbCr, 2, 2, 75, true, false, 0, 0, kDcUnrefined},
         37,
         23,
         Expect::Decoded},
        {"progressive, DC per component",
         {Space::YCbCr, 2, 1, 75, true, false, 0, 0, kDcPerComponent},
         37,
         23,
         Expect::Decoded},
        {"RGB", {Space::Rgb, 1, 1}, 37, 23, Expect::Decoded},
        {"CMYK", {Space::Cmyk, 1, 1}, 37, 23, Expect::NotHandled},
        {"YCCK", {Space::Ycck, 2, 2}, 37, 23, Expect::NotHandled},
        {"1x1", {}, 1, 1, Expect::Decoded},
        {"1x17", {}, 1, 17, Expect::Decoded},
        {"17x1", {Space::YCbCr, 2, 1}, 17, 1, Expect::Decoded},
        {"2x2 4:4:0", {Space::YCbCr, 1, 2}, 2, 2, Expect::Decoded},
        {"129x65", {}, 129, 65, Expect::Decoded},
    };
    for (const Made& m : made)
        add(m.name, encodeWithLibjpeg(photoLike(m.width, m.height, 7), m.encoding), m.expect);

    // Exif: orientations in both byte orders, then blocks the decoder must
    // read as the library does or leave alone.
    const Bytes base = encodeWithLibjpeg(photo, {});
    const Bytes jfif = encodeWithLibrary(photo, {});
    for (const bool bigEndian : {false, true})
        for (std::uint32_t o = 1; o <= 8; o++) {
            Exif exif;
            exif.bigEndian = bigEndian;
            exif.fields = {{0x010F, 2, 4, 0x00636261}, orientation(o), {0x011A, 5, 1, 38}};
            exif.tail = std::string(8, '\x01');  // the resolution's two 32-bit numbers
            add(std::string(bigEndian ? "MM" : "II") + " orientation " + std::to_string(o),
                withSegments(base, exifSegment(exif)), Expect::Decoded);
        }
    // Each change starts from a fresh block with orientation 6, a quarter turn that swaps width
    // and height. An orientation applied where the library ignores it, or the reverse, then
    // already shows in the size.
    const auto exifWith = [](const std::function<void(Exif&)>& change) {
        Exif exif;
        exif.fields = {orientation(6)};
        change(exif);
        return exifSegment(exif);
    };
    // The first 20 bytes are the start marker (2) and the JFIF segment: 2 for its marker, 16 for
    // its length field and data. The cases made with withSegments put Exif ahead of that segment
    // instead.
    add("Exif after the JFIF segment", jfif.substr(0, 20) + exifWith([](Exif&) {}) + jfif.substr(20),
        Expect::Decoded);
    add("Exif without orientation", withSegments(base, exifWith([](Exif& e) {
                                                     e.fields = {{0x0110, 2, 3, 0x00007a79}};
                                                 })),
        Expect::Decoded);
    // The blocks disagree, 6 first and 3 second. A quarter turn gives 23x37 and a half turn 37x23,
    // so taking the wrong one cannot pass.
    add("two Exif blocks",
        withSegments(base, exifWith([](Exif&) {}) + exifWith([](Exif& e) { e.fields = {orientation(3)}; })),
        Expect::Decoded);
    add("XMP before Exif",
        withSegments(base, app1(Bytes("http://ns.adobe.com/xap/1.0/\0<x/>", 34)) + exifWith([](Exif&) {})),
        Expect::Either);
    // The decoder may refuse these, but if it decodes one it must have treated the orientation as
    // the library does. Cuts count from the Exif header: 18 leaves two bytes of the first entry
    // after 6 + 8 + 2, and 10 ends the block before the directory's offset.
    const std::pair<const char*, std::function<void(Exif&)>> malformed[] = {
        {"orientation 0", [](Exif& e) { e.fields = {orientation(0)}; }},
        {"orientation 9", [](Exif& e) { e.fields = {orientation(9)}; }},
        {"orientation as LONG",
         [](Exif& e) {
             // Written low byte first, this value field is byte for byte that of a SHORT 6; the
             // type alone sets it apart.
             e.fields = {{0x0112, 4, 1, 6}};
         }},
        {"orientation twice",
         [](Exif& e) {
             e.fields = {orientation(3), orientation(6)};
         }},
        {"orientation count 2",
         [](Exif& e) {
             // Low byte first, the field holds two SHORTs, 6 and then 3.
             e.fields = {{0x0112, 3, 2, 0x00030006}};
         }},
        {"byte order XX", [](Exif& e) { e.order = "XX"; }},
        {"magic 43", [](Exif& e) { e.magic = 43; }},
        {"directory at 16", [](Exif& e) { e.directory = 16; }},
        {"directory beyond the block", [](Exif& e) { e.directory = 4000; }},
        {"cut in the directory", [](Exif& e) { e.cutTo = 18; }},
        {"cut before the directory", [](Exif& e) { e.cutTo = 10; }},
        {"no Exif header", [](Exif& e) { e.header = "Exix\0\0"; }},
        {"string beyond the block",
         [](Exif& e) {
             // The TIFF part is 8 + 2 + 2 * 12 + 4 = 38 bytes long, so a string of 64 bytes at
             // offset 200 lies outside it. The orientation entry that follows is well formed.
             e.fields = {{0x010F, 2, 64, 200}, orientation(6)};
         }},
        {"unknown field type",
         [](Exif& e) {
             e.fields = {{0x9999, 13, 1, 0}, orientation(6)};
         }},
        {"entry count beyond the block",
         [](Exif& e) {
             e.fields = {orientation(6)};
             // Exif header, TIFF header, entry count and one entry make 28 bytes: the block ends
             // with its entry and lacks the offset of a next directory.
             e.cutTo = 6 + 8 + 2 + 12;
         }},
    };
    for (const auto& m : malformed)
        add(std::string("Exif: ") + m.first, withSegments(base, exifWith(m.second)), Expect::Either);

    // Damaged files: cut short, bytes overwritten, rubbish before a marker.
    const Bytes whole = encodeWithLibjpeg(photoLike(64, 48, 9), {});
    for (const double part : {0.05, 0.3, 0.6, 0.95})
        add("cut at " + std::to_string(part), whole.substr(0, static_cast<std::size_t>(whole.size() * part)),
            Expect::NotHandled);
    // The two bytes dropped are the end marker alone. The picture data is complete, and the
    // decoder must still refuse the file.
    add("no end marker", whole.substr(0, whole.size() - 2), Expect::NotHandled);
    for (const double part : {0.4, 0.7, 0.9}) {
        Bytes corrupt = whole;
        const std::size_t at = static_cast<std::size_t>(corrupt.size() * part);
        // XOR with a value other than 0 changes each of the six bytes, whatever it held. The
        // result may still parse as valid coefficients, hence Either.
        for (std::size_t i = at; i < at + 6; i++) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
        add("corrupt at " + std::to_string(part), corrupt, Expect::Either);
    }
    add("rubbish before a marker", whole.substr(0, 2) + "\x12\x34" + whole.substr(2), Expect::Either);
    const Bytes progressive = encodeWithLibjpeg(photoLike(64, 48, 9), {Space::YCbCr, 2, 1, 85, true});
    for (const double part : {0.3, 0.8})
        add("progressive cut at " + std::to_string(part),
            progressive.substr(0, static_cast<std::size_t>(progressive.size() * part)), Expect::NotHandled);
    for (const double part : {0.2, 0.5, 0.85}) {
        Bytes corrupt = progressive;
        const std::size_t at = static_cast<std::size_t>(corrupt.size() * part);
        for (std::size_t i = at; i < at + 6; i++) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
        add("progressive corrupt at " + std::to_string(part), corrupt, Expect::Either);
    }
    add("second image after the end", whole + whole, Expect::Either);
    return cases;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> all = generatedCases();
    return all;
}

const std::uint8_t* bytesOf(const Bytes& bytes) {
    return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

TEST(DirectJpeg, DecodesExactlyTheLibraryPixelsAtEveryBandCount) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> buffer(c.bytes.begin(), c.bytes.end());
        const cv::Mat library = cv::imdecode(buffer, cv::IMREAD_COLOR);
        for (const int bands : kBandCounts) {
            SCOPED_TRACE("bands " + std::to_string(bands));
            vesk::PackedImage direct;
            direct.width = 1;  // must come back empty when not decoded
            const vesk::detail::DirectDecode result =
                vesk::detail::decodeJpegInBands(bytesOf(c.bytes), c.bytes.size(), direct, bands, bands);
            if (c.expect != Expect::Either) {
                EXPECT_EQ(result == vesk::detail::DirectDecode::Decoded, c.expect == Expect::Decoded);
            }
            // The header alone tells a file the decoder takes, unless its
            // data further on is damaged.
            const bool damaged = c.name.find("cut at") != std::string::npos ||
                                 c.name.find("corrupt at") != std::string::npos || c.name == "no end marker";
            if (!damaged) {
                // The two functions must agree in both directions: bands above 0 for a file that
                // is then decoded, and 0 for one that is then refused.
                EXPECT_EQ(vesk::detail::jpegDecodeThreads(bytesOf(c.bytes), c.bytes.size(), bands).bands > 0,
                          result == vesk::detail::DirectDecode::Decoded);
            }
            if (result == vesk::detail::DirectDecode::NotHandled) {
                // A refusal must clear the image, even the width of 1 set above, so that nothing
                // stale can pass for a decoded picture.
                EXPECT_TRUE(direct.pixels.empty() && direct.width == 0 && direct.height == 0);
                continue;
            }
            ASSERT_FALSE(library.empty());
            EXPECT_EQ(direct.width, library.cols);
            EXPECT_EQ(direct.height, library.rows);
            EXPECT_TRUE(direct.pixels == libraryWords(library));
        }
    }
}

// The decode by components on every file: the library's pixels wherever it
// decodes. It takes every well-formed progressive colour file whose
// coefficients end complete, and no other.
TEST(DirectJpeg, DecodesProgressiveFilesByComponentsExactly) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const bool progressiveColour =
            c.name.find("progressive") != std::string::npos && c.name.find("grey") == std::string::npos;
        // The file without its end marker counts as damaged in the test above but not here: it is
        // sequential, so its refusal can be checked.
        const bool damaged =
            c.name.find("cut at") != std::string::npos || c.name.find("corrupt") != std::string::npos;
        // For example, RGB progressive has to be taken, while 4:2:0 arithmetic has to be refused
        // here although the decode in bands takes it.
        const bool takes = progressiveColour && !damaged && c.name.find("refinements") == std::string::npos;
        for (const int threads : {1, 3}) {
            vesk::PackedImage direct;
            const vesk::detail::DirectDecode result =
                vesk::detail::decodeJpegByComponents(bytesOf(c.bytes), c.bytes.size(), direct, threads);
            if (!damaged) {
                EXPECT_EQ(result == vesk::detail::DirectDecode::Decoded, takes) << threads << " threads";
            }
            if (result == vesk::detail::DirectDecode::NotHandled) {
                EXPECT_TRUE(direct.pixels.empty() && direct.width == 0);
                continue;
            }
            const cv::Mat library =
                cv::imdecode(std::vector<unsigned char>(c.bytes.begin(), c.bytes.end()), cv::IMREAD_COLOR);
            ASSERT_FALSE(library.empty());
            EXPECT_EQ(direct.width, library.cols);
            EXPECT_TRUE(direct.pixels == libraryWords(library)) << threads << " threads";
        }
    }
}

// The loader on every file, against the imaging library's decode and
// packing: the same words, or the same refusal line.
TEST(DirectJpeg, LoaderGivesTheLibraryResultForEveryFile) {
    vesk_test::ScratchDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("in.jpg");
        vesk_test::writeFile(path, c.bytes);
        const cv::Mat library = cv::imread(path, cv::IMREAD_COLOR);
        for (const int threads : {1, 4}) {
            vesk::PackedImage image;
            std::string error;
            const bool loaded = vesk::loadImage(path, image, error, std::uint64_t{1} << 32, threads);
            // A refusal by the direct decoder must not show at this level. A damaged file that the
            // library still opens has to load with the library's pixels, and one it cannot open
            // has to fail.
            EXPECT_EQ(loaded, !library.empty());
            if (library.empty()) {
                EXPECT_EQ(error, "Error while opening " + path);
                continue;
            }
            EXPECT_EQ(image.width, library.cols);
            EXPECT_EQ(image.height, library.rows);
            EXPECT_TRUE(image.pixels == libraryWords(library));
        }
        std::vector<std::uint8_t> rgb;
        std::string error;
        // This entry point writes into memory supplied by the callback, which makes room for width
        // * height * 3 bytes. The cast comes first so that the product is taken in std::size_t
        // rather than int.
        const bool loaded = vesk::loadImageRgb(
            path,
            [&rgb](const int width, const int height) {
                rgb.resize(static_cast<std::size_t>(width) * height * 3);
                return rgb.data();
            },
            error);
        EXPECT_EQ(loaded, !library.empty());
        if (loaded) {
            EXPECT_TRUE(rgb == vesk::unpackRgb(libraryWords(library)));
        }
    }
}

// Bands on a larger file of every sampling, rotated too, where bands end
// inside MCU rows and the last band is shorter than one.
TEST(DirectJpeg, BandsMatchOneDecodeOnLargerFiles) {
    // At 4:2:0, 203 rows make 13 MCU rows: twelve of 16 and one of 11. The band counts of 15 and
    // more used below exceed that, so that many bands cannot all start on an MCU row.
    const cv::Mat photo = photoLike(301, 203, 3);
    Exif rotated;
    rotated.bigEndian = true;
    rotated.fields = {orientation(7)};
    const std::pair<const char*, Bytes> files[] = {
        {"4:2:0", encodeWithLibjpeg(photo, {})},
        {"4:2:2 restart", encodeWithLibjpeg(photo, {Space::YCbCr, 2, 1, 90, false, false, 2})},
        {"4:4:0", encodeWithLibjpeg(photo, {Space::YCbCr, 1, 2})},
        {"4:4:4 arithmetic", encodeWithLibjpeg(photo, {Space::YCbCr, 1, 1, 90, false, true})},
        {"grey", encodeWithLibjpeg(photo, {Space::Grey, 1, 1})},
        {"progressive", encodeWithLibrary(photo, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"rotated", withSegments(encodeWithLibjpeg(photo, {}), exifSegment(rotated))},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        vesk::PackedImage one;
        // The decode in one band is compared with the library once and then serves as the
        // reference for the other counts, so it has to succeed before the loop.
        ASSERT_EQ(vesk::detail::decodeJpegInBands(bytesOf(file.second), file.second.size(), one, 1, 1),
                  vesk::detail::DirectDecode::Decoded);
        const std::vector<unsigned char> buffer(file.second.begin(), file.second.end());
        EXPECT_TRUE(one.pixels == libraryWords(cv::imdecode(buffer, cv::IMREAD_COLOR)));
        for (const int bands : {2, 6, 15, 16, 17, 101}) {
            vesk::PackedImage banded;
            ASSERT_EQ(
                vesk::detail::decodeJpegInBands(bytesOf(file.second), file.second.size(), banded, 4, bands),
                vesk::detail::DirectDecode::Decoded);
            EXPECT_EQ(banded.width, one.width);
            EXPECT_TRUE(banded.pixels == one.pixels) << bands << " bands";
        }
    }
}

// Files large enough for the loader's own split into bands and its buffer
// thread, sequential and progressive, turned and not: the library's pixels at
// every thread count, packed and as RGB bytes.
TEST(DirectJpeg, LoaderSplitsLargeFilesWithoutChangingAPixel) {
    vesk_test::ScratchDir dir;
    const cv::Mat photo = photoLike(1500, 800, 11);
    Exif turned;
    turned.fields = {orientation(8)};
    const std::pair<const char*, Bytes> files[] = {
        {"sequential", encodeWithLibjpeg(photo, {Space::YCbCr, 2, 1})},
        {"progressive", encodeWithLibrary(photo, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"turned", withSegments(encodeWithLibjpeg(photo, {}), exifSegment(turned))},
        {"progressive turned",
         withSegments(encodeWithLibjpeg(photo, {Space::YCbCr, 2, 2, 85, true}), exifSegment(turned))},
    };
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        // From two threads a progressive colour file is decoded by components.
        const bool progressive = std::string(file.first).find("progressive") != std::string::npos;
        EXPECT_EQ(vesk::detail::jpegDecodeThreads(bytesOf(file.second), file.second.size(), 2).components,
                  progressive ? 1 : 0);
        EXPECT_EQ(vesk::detail::jpegDecodeThreads(bytesOf(file.second), file.second.size(), 1).components, 0);
        const std::string path = dir.path("large.jpg");
        vesk_test::writeFile(path, file.second);
        const std::vector<std::uint32_t> library = libraryWords(cv::imread(path, cv::IMREAD_COLOR));
        const std::vector<std::uint8_t> libraryRgb = vesk::unpackRgb(library);
        for (const int threads : {1, 2, 3, 0}) {
            vesk::PackedImage image;
            std::string error;
            ASSERT_TRUE(vesk::loadImage(path, image, error, std::uint64_t{1} << 32, threads)) << error;
            EXPECT_TRUE(image.pixels == library) << threads << " threads";
            std::vector<std::uint8_t> rgb;
            vesk::Error failure;
            std::vector<std::string> warnings;
            ASSERT_TRUE(vesk::loadImageRgb(
                path,
                [&rgb](const int width, const int height) {
                    rgb.resize(static_cast<std::size_t>(width) * height * 3);
                    return rgb.data();
                },
                failure, warnings, std::uint64_t{1} << 32, threads))
                << failure.message;
            EXPECT_TRUE(rgb == libraryRgb) << threads << " threads, RGB";
        }
    }
}

// The imaging library's size limits moved by its variables are its own to
// apply: with any of them set, every file goes to it.
TEST(DirectJpeg, LeavesFilesToTheLibraryWhenItsSizeLimitsAreSet) {
    const Bytes jpeg = encodeWithLibjpeg(photoLike(37, 23, 1), {});
    vesk::PackedImage image;
    for (const char* variable :
         {"OPENCV_IO_MAX_IMAGE_PIXELS", "OPENCV_IO_MAX_IMAGE_WIDTH", "OPENCV_IO_MAX_IMAGE_HEIGHT"}) {
        SCOPED_TRACE(variable);
        // The picture has 37 x 23 = 851 pixels, so it is within 100000 by any of the three
        // measures. The variable being set is enough for the refusal, whatever its limit.
        ASSERT_EQ(setenv(variable, "100000", 1), 0);
        // An EXPECT, so that a failure still reaches unsetenv; a variable left set would affect
        // later decodes in this process.
        EXPECT_EQ(vesk::detail::decodeJpegDirectly(bytesOf(jpeg), jpeg.size(), image, 1),
                  vesk::detail::DirectDecode::NotHandled);
        ASSERT_EQ(unsetenv(variable), 0);
        // Decoding again after the removal shows that the variables are looked up on each call,
        // not remembered from an earlier one.
        EXPECT_EQ(vesk::detail::decodeJpegDirectly(bytesOf(jpeg), jpeg.size(), image, 1),
                  vesk::detail::DirectDecode::Decoded);
    }
}

}  // namespace
