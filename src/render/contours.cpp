#include <cstddef>
#include <utility>
#include <vector>

#include "../vesk/neighbours.h"
#include "vesk/render.h"
#include "../utils/arguments.h"

namespace {

// Pixels are visited in raster order and a pixel's mark is set only once its
// own count is complete, so of its neighbours only the left one and the three
// above can be marked when it is counted. Two rows of marks therefore carry
// the whole state: the row above and the row being painted.
class ContourPainter {
public:
    ContourPainter(std::uint32_t* pixels, const int* labels, const int width, const int height,
                   const std::uint32_t color)
        : m_pixels(pixels), m_labels(labels), m_width(width), m_height(height), m_color(color),
          m_marksAbove(static_cast<std::size_t>(width), 0),
          m_marksHere(static_cast<std::size_t>(width), 0) {}

    void paint() {
        for (int y = 0; y < m_height; y++) {
            if (y > 0 && y + 1 < m_height && m_width > 2) {
                paintInteriorRow(y);
            } else {
                for (int x = 0; x < m_width; x++) paintCheckedPixel(x, y);
            }
            std::swap(m_marksAbove, m_marksHere);
        }
    }

private:
    // Every neighbour of an interior pixel lies inside the image, so the row
    // runs without bounds tests; only its first and last pixel need them.
    void paintInteriorRow(const int y) {
        const std::size_t rowStart = static_cast<std::size_t>(y) * m_width;
        const int* up = m_labels + rowStart - m_width;
        const int* row = m_labels + rowStart;
        const int* down = m_labels + rowStart + m_width;
        const unsigned char* above = m_marksAbove.data();
        unsigned char* here = m_marksHere.data();
        std::uint32_t* pixels = m_pixels + rowStart;

        paintCheckedPixel(0, y);
        for (int x = 1; x + 1 < m_width; x++) {
            const int c = row[x];
            // Most pixels lie inside a segment: all eight neighbours agree.
            if (((row[x - 1] ^ c) | (row[x + 1] ^ c) | (up[x - 1] ^ c) | (up[x] ^ c) |
                 (up[x + 1] ^ c) | (down[x - 1] ^ c) | (down[x] ^ c) | (down[x + 1] ^ c)) == 0) {
                here[x] = 0;
                continue;
            }
            const int count = (row[x - 1] != c && !here[x - 1]) + (up[x - 1] != c && !above[x - 1]) +
                              (up[x] != c && !above[x]) + (up[x + 1] != c && !above[x + 1]) +
                              (row[x + 1] != c) + (down[x + 1] != c) + (down[x] != c) +
                              (down[x - 1] != c);
            const bool painted = count > 1;
            here[x] = painted;
            if (painted) pixels[x] = m_color;
        }
        paintCheckedPixel(m_width - 1, y);
    }

    // The general form, for pixels on the image border.
    void paintCheckedPixel(const int x, const int y) {
        const std::size_t index = static_cast<std::size_t>(y) * m_width + x;
        const int c = m_labels[index];
        int count = 0;
        for (int i = 0; i < 8; i++) {
            const int nx = x + dx8[i];
            const int ny = y + dy8[i];
            if (nx < 0 || nx >= m_width || ny < 0 || ny >= m_height) continue;
            const bool marked = ny < y ? m_marksAbove[nx] : ny == y && nx < x && m_marksHere[nx];
            if (!marked && m_labels[static_cast<std::size_t>(ny) * m_width + nx] != c) count++;
        }
        const bool painted = count > 1;
        m_marksHere[x] = painted;
        if (painted) m_pixels[index] = m_color;
    }

    std::uint32_t* m_pixels;
    const int* m_labels;
    const int m_width;
    const int m_height;
    const std::uint32_t m_color;
    std::vector<unsigned char> m_marksAbove;
    std::vector<unsigned char> m_marksHere;
};

}  // namespace

void DrawContoursAroundSegments(std::vector<std::uint32_t>& ubuff, std::vector<int>& labels,
                                const int& width, const int& height, const std::uint32_t& color) {
    const char* const function = "DrawContoursAroundSegments";
    const std::size_t pixels = vesk_args::pixelCount(width, height, function);
    vesk_args::requireLength(ubuff.size(), pixels, function, "the pixel buffer");
    vesk_args::requireLength(labels.size(), pixels, function, "labels");
    if (pixels == 0) return;
    // A painted pixel no longer counts as a differing neighbour, which keeps
    // the line one pixel thick.
    ContourPainter(ubuff.data(), labels.data(), width, height, color).paint();
}
