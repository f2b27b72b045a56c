// Turns a fuzzer's bytes into a run's parameters. Options come from the end of
// the input, so the fuzzer can grow the pixel data at the front without
// changing them; missing option bytes take fixed defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, const std::size_t size) : data_(data), size_(size) {}

    std::uint8_t takeByteFromEnd(const std::uint8_t fallback) {
        if (size_ == 0) return fallback;
        return data_[--size_];
    }
    std::uint16_t takeWordFromEnd(const std::uint16_t fallback) {
        if (size_ < 2) return fallback;
        size_ -= 2;
        return static_cast<std::uint16_t>(data_[size_] | data_[size_ + 1] << 8);
    }
    double takeDoubleFromEnd(const double fallback) {
        if (size_ < sizeof(double)) return fallback;
        size_ -= sizeof(double);
        double value;
        std::memcpy(&value, data_ + size_, sizeof value);
        return value;
    }
    // The bytes not taken as options; index i wraps, so any length serves.
    std::uint8_t byteAt(const std::size_t i) const { return size_ == 0 ? 0 : data_[i % size_]; }
    std::size_t remaining() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// A count from 1 to past the pixel count, or the largest count there is.
inline int fuzzedCount(FuzzInput& in, const int pixels) {
    const std::uint16_t raw = in.takeWordFromEnd(3);
    if (raw == 0xFFFF) return std::numeric_limits<int>::max();
    return 1 + raw % (2 * pixels + 8);
}

// Mostly ordinary weights; the rest either special values or raw bits.
inline double fuzzedWeight(FuzzInput& in) {
    static const double special[] = {0.0,
                                     -1.0,
                                     1e300,
                                     -1e300,
                                     4.9e-324,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    const std::uint8_t mode = in.takeByteFromEnd(40);
    if (mode < 128) return mode / 4.0;
    if (mode < 192) return in.takeDoubleFromEnd(10.0);
    return special[mode % (sizeof special / sizeof special[0])];
}

[[noreturn]] void fuzzFailure(const char* what, const std::string& detail);
