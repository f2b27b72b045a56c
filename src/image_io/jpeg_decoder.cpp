#include "direct_decode.h"

// Not written yet: every file goes to the imaging library.
DirectDecode decodeJpegDirectly(const std::uint8_t*, std::size_t, PackedImage& image, int) {
    image = PackedImage();
    return DirectDecode::NotHandled;
}
