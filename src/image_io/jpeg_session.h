// The libjpeg decompressor as the direct JPEG decoder sets it up, shared with
// the band reader so that both decode a file the same way: every error and
// warning jumps back to the caller's setjmp, nothing is printed.
#pragma once

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace vesk::detail {

struct JpegErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    // The luma's decompressor of the decode by components may be given only
    // the DC refinement scans, which libjpeg warns of at every scan.
    bool dcLeftOut = false;
};

// libjpeg's error_exit, emit_message and output_message for the manager above.
[[noreturn]] void jumpBackFromJpeg(j_common_ptr cinfo);
void onJpegMessage(j_common_ptr cinfo, int level);
void printNoJpegMessage(j_common_ptr cinfo);

// One decompressor, destroyed with the object. Nothing with a destructor may
// live in the frames libjpeg jumps out of.
struct JpegSession {
    JpegErrorManager error{};
    jpeg_decompress_struct cinfo{};

    JpegSession() {
        jpeg_std_error(&error.base);
        error.base.error_exit = jumpBackFromJpeg;
        error.base.emit_message = onJpegMessage;
        error.base.output_message = printNoJpegMessage;
        cinfo.err = &error.base;
    }
    ~JpegSession() { jpeg_destroy_decompress(&cinfo); }
    JpegSession(const JpegSession&) = delete;
    JpegSession& operator=(const JpegSession&) = delete;
};

// True for the 8-bit grey, YCbCr and RGB files the direct decoder takes.
bool decodableJpegLayout(const jpeg_decompress_struct& cinfo);
// The orientation (1 to 8) of the file's Exif block, read from its saved
// APP1 markers; 1 when there is none, 0 for one the imaging library may read
// otherwise.
int jpegOrientation(const jpeg_decompress_struct& cinfo);

}  // namespace vesk::detail
