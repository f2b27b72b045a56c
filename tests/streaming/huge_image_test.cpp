// A streamed run of an image beyond 2^31 pixels, which no run in memory can
// hold: its label file is read back as it streams out and checked for what
// every correct result has. The labels are numbered in raster order of their
// first pixels, so they count up from 0 one new label at a time, and every
// segment is one 8-connected piece, so the pieces of equal labels, counted
// apart by a plain union-find over the rows' runs, are as many as the labels.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/tiled_rgb_tiff.h"
#include "vesk/image_io.h"
#include "vesk/tool.h"

namespace {

using vesk_test::ScratchDir;

constexpr int kWidth = 65536;
constexpr int kHeight = 32769;  // 2 147 549 184 pixels, past 2^31
constexpr int kTile = 256;
constexpr int kVariants = 3;

// The tiles come in a few kinds, each compressed once and written as often
// as it is met: diagonal stripes of several slopes and colours with a
// scattering of single odd pixels, which the connectivity pass absorbs.
std::vector<std::uint8_t> tilePixels(const int variant) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kTile) * kTile * 3);
    for (int y = 0; y < kTile; y++)
        for (int x = 0; x < kTile; x++) {
            const int band = (x + (variant + 1) * y) / (23 + 17 * variant);
            std::uint8_t* const p = rgb.data() + (static_cast<std::size_t>(y) * kTile + x) * 3;
            const bool odd = (x * 7 + y * 13 + variant) % 97 == 0;
            p[0] = static_cast<std::uint8_t>(odd ? 255 : band * (40 + variant * 30) % 256);
            p[1] = static_cast<std::uint8_t>(odd ? 0 : band * 90 % 256);
            p[2] = static_cast<std::uint8_t>(255 - band * (13 + variant) % 256);
        }
    return rgb;
}

std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 1), Z_OK);
    out.resize(size);
    return out;
}

void writeTiledBigTiff(const std::string& path) {
    const vesk_test::TiffFile tiff = vesk_test::openTiledRgbBigTiff(path, kWidth, kHeight, kTile);
    ASSERT_NE(tiff, nullptr);
    TIFF* const t = tiff.get();
    std::vector<std::vector<std::uint8_t>> tiles;
    for (int v = 0; v < kVariants; v++) tiles.push_back(deflated(tilePixels(v)));
    for (int ty = 0; ty * kTile < kHeight; ty++)
        for (int tx = 0; tx * kTile < kWidth; tx++) {
            std::vector<std::uint8_t>& tile = tiles[static_cast<std::size_t>((tx + 2 * ty) % kVariants)];
            const ttile_t index = TIFFComputeTile(t, static_cast<std::uint32_t>(tx * kTile),
                                                  static_cast<std::uint32_t>(ty * kTile), 0, 0);
            ASSERT_EQ(TIFFWriteRawTile(t, index, tile.data(), static_cast<tmsize_t>(tile.size())),
                      static_cast<tmsize_t>(tile.size()));
        }
    ASSERT_EQ(TIFFWriteDirectory(t), 1);
}

// Counts the 8-connected pieces of equal labels, row by row.
class PieceCounter {
public:
    void addRow(const std::int32_t* labels) {
        m_above.swap(m_row);
        m_row.clear();
        std::size_t a = 0;
        for (int c = 0; c < kWidth;) {
            const int start = c;
            const std::int32_t value = labels[c];
            while (++c < kWidth && labels[c] == value) {
            }
            Run run{start, c, value, -1};
            // Runs above touching [start - 1, c] in a column.
            while (a < m_above.size() && m_above[a].end < start) a++;
            for (std::size_t j = a; j < m_above.size() && m_above[j].start <= c; j++) {
                if (m_above[j].value != value) continue;
                if (run.node < 0)
                    run.node = find(m_above[j].node);
                else
                    unite(run.node, m_above[j].node);
            }
            if (run.node < 0) {
                run.node = static_cast<std::int64_t>(m_parent.size());
                m_parent.push_back(run.node);
                m_pieces++;
            }
            m_row.push_back(run);
        }
    }
    std::int64_t pieces() const { return m_pieces; }

private:
    struct Run {
        int start, end;
        std::int32_t value;
        std::int64_t node;
    };
    std::int64_t find(std::int64_t n) {
        while (m_parent[static_cast<std::size_t>(n)] != n) {
            m_parent[static_cast<std::size_t>(n)] =
                m_parent[static_cast<std::size_t>(m_parent[static_cast<std::size_t>(n)])];
            n = m_parent[static_cast<std::size_t>(n)];
        }
        return n;
    }
    void unite(const std::int64_t a, const std::int64_t b) {
        const std::int64_t ra = find(a), rb = find(b);
        if (ra == rb) return;
        m_parent[static_cast<std::size_t>(std::max(ra, rb))] = std::min(ra, rb);
        m_pieces--;
    }
    std::vector<Run> m_above, m_row;
    std::vector<std::int64_t> m_parent;
    std::int64_t m_pieces = 0;
};

TEST(HugeImage, StreamedPastTwoToTheThirtyFirstPixelsGivesRasterNumberedConnectedSegments) {
    // About 30 GB of disk and a quarter of an hour: only when asked for.
    const char* const asked = std::getenv("VESK_RUN_HUGE_TEST");
    if (!asked || std::string(asked) != "1")
        GTEST_SKIP() << "set VESK_RUN_HUGE_TEST=1 to stream a 65536 x 32769 image (about 30 GB of disk)";
    ScratchDir dir;
    const std::string input = dir.path("huge.tiff");
    writeTiledBigTiff(input);
    if (HasFatalFailure()) return;

    vesk::ToolJob job;
    job.imagePath = input;
    job.superpixels = 20000;
    job.weight = 10;
    job.contourFile = dir.path("huge_vemo.png");
    job.labelFile = dir.path("huge.dat");
    const vesk::ToolResult result = vesk::runStreamedToolJob(job, std::uint64_t{1} << 30);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.width, kWidth);
    EXPECT_EQ(result.height, kHeight);
    std::filesystem::remove(input);

    const std::optional<vesk::ImageSize> contours = vesk::readDeclaredImageSize(job.contourFile);
    ASSERT_TRUE(contours.has_value());
    EXPECT_EQ(contours->width, static_cast<std::uint64_t>(kWidth));
    EXPECT_EQ(contours->height, static_cast<std::uint64_t>(kHeight));
    std::filesystem::remove(job.contourFile);

    const std::uint64_t pixels = std::uint64_t{kWidth} * kHeight;
    ASSERT_EQ(std::filesystem::file_size(job.labelFile), pixels * sizeof(std::int32_t));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(job.labelFile.c_str(), "rb"),
                                                         std::fclose);
    ASSERT_NE(file, nullptr);
    constexpr int kRowsPerRead = 256;
    std::vector<std::int32_t> rows(static_cast<std::size_t>(kRowsPerRead) * kWidth);
    std::int32_t next = 0;
    std::uint64_t outOfOrder = 0;
    PieceCounter pieces;
    for (int y = 0; y < kHeight; y += kRowsPerRead) {
        const std::size_t count = static_cast<std::size_t>(std::min(kRowsPerRead, kHeight - y)) * kWidth;
        ASSERT_EQ(std::fread(rows.data(), sizeof(std::int32_t), count, file.get()), count);
        for (std::size_t i = 0; i < count; i++) {
            if (rows[i] == next)
                next++;
            else if (rows[i] < 0 || rows[i] > next)
                outOfOrder++;
        }
        for (std::size_t at = 0; at < count; at += kWidth) pieces.addRow(rows.data() + at);
    }
    EXPECT_EQ(outOfOrder, 0u) << "labels out of range or first met out of raster order";
    EXPECT_EQ(next, result.numlabels);
    EXPECT_EQ(pieces.pieces(), result.numlabels)
        << "a segment in more than one piece, or pieces sharing a label";
}

}  // namespace
