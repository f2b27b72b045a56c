// What the streamed-run benches share: the photo mirrored over and over to
// any size, row sources and a sink that hashes the labels, so that a
// streamed run and the run in memory can be checked against each other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "streaming/streamed_segmentation.h"
#include "vesk/image_io.h"

namespace bench {

constexpr std::uint64_t kLabelHashStart = 0xcbf29ce484222325ull;

inline std::uint64_t hashLabels(std::uint64_t h, const int* labels, const std::size_t count) {
    for (std::size_t i = 0; i < count; i++)
        h = (h ^ static_cast<std::uint32_t>(labels[i])) * 0x100000001b3ull;
    return h;
}

// The photo mirrored over and over, made row by row as it is read.
class MirroredPhoto : public vesk::detail::RowSource {
public:
    MirroredPhoto(const vesk::PackedImage& photo, const int width, const int height)
        : m_photo(photo), m_width(width), m_height(height) {}
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    void readRows(std::uint32_t* words, const int rows) override {
        for (int r = 0; r < rows; r++, m_next++)
            fillRow(m_next, words + static_cast<std::size_t>(r) * m_width);
    }
    void fillRow(const int y, std::uint32_t* row) const {
        const int h = m_photo.height, w = m_photo.width;
        const int py = (y / h) % 2 ? h - 1 - y % h : y % h;
        for (int x = 0; x < m_width; x++) {
            const int px = (x / w) % 2 ? w - 1 - x % w : x % w;
            row[x] = m_photo.pixels[static_cast<std::size_t>(py) * w + px];
        }
    }

private:
    const vesk::PackedImage& m_photo;
    int m_width, m_height, m_next = 0;
};

// Rows copied from an image made beforehand, as the run in memory gets its
// words ready made.
class WordsSource : public vesk::detail::RowSource {
public:
    WordsSource(const std::vector<std::uint32_t>& words, const int width, const int height)
        : m_words(words), m_width(width), m_height(height) {}
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    void readRows(std::uint32_t* words, const int rows) override {
        std::copy_n(m_words.data() + static_cast<std::size_t>(m_next) * m_width,
                    static_cast<std::size_t>(rows) * m_width, words);
        m_next += rows;
    }

private:
    const std::vector<std::uint32_t>& m_words;
    int m_width, m_height, m_next = 0;
};

class HashingSink : public vesk::detail::LabelRowSink {
public:
    void writeRows(const std::int32_t* labels, const std::uint32_t*, const int, const int rows) override {
        hash = hashLabels(hash, labels, static_cast<std::size_t>(rows) * width);
    }
    int width = 0;
    std::uint64_t hash = kLabelHashStart;
};

}  // namespace bench
