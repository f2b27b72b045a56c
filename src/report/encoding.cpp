#include "report/encoding.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "vesk/report.h"

namespace vesk {

namespace detail {

void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The high bit says that another byte follows: 300 gives 0xac (its low seven bits, 44,
        // with the bit set) and then 0x02.
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    // The last byte has its high bit clear. Zero skips the loop and still takes this one byte.
    out.push_back(static_cast<char>(value));
}

std::string base64(const std::string& bytes) {
    static const char alphabet64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts stop bytes from 0x80 up being sign-extended over their neighbours
        // where char is signed.
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out.push_back(alphabet64[v >> 18]);
        out.push_back(alphabet64[(v >> 12) & 63]);
        out.push_back(alphabet64[(v >> 6) & 63]);
        out.push_back(alphabet64[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left over gives two characters and "==", two give three and "=": "M" becomes
        // "TQ==".
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out.push_back(alphabet64[v >> 18]);
        out.push_back(alphabet64[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet64[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return std::uint8_t(text[k]); };
    const std::uint8_t b = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) return 1;
    // 0xc0 and 0xc1 are left out because they could start only overlong forms.
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
        cp = b & 0x1f;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        cp = b & 0x0f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        cp = b & 0x07;
    } else
        return 0;
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // counts as malformed.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            // Moves on by one byte only, so a good sequence right after a bad byte is still
            // recognised.
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (len == 3 && text.compare(i, 3, "\xe2\x80\xa8") == 0) {
            out += "\\u2028";
            i += 3;
            continue;
        }
        if (len == 3 && text.compare(i, 3, "\xe2\x80\xa9") == 0) {
            out += "\\u2029";
            i += 3;
            continue;
        }
        if (len > 1) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        // The length is 1 here, so c is plain ASCII.
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Escaping '<' keeps a "</script>" inside a path from ending the script element around
            // it.
            if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

std::string jsonNumber(double value) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) return "0";
    char buf[40];
    // The shortest of 15 to 17 significant digits that reads back as the same value.
    for (int digits = 15; digits <= 17; ++digits) {
        // 0.1 passes at 15 digits, while 0.1 + 0.2 needs 17. strtod expects the same decimal mark
        // that snprintf wrote, so the comma is replaced after this test.
        std::snprintf(buf, sizeof buf, "%.*g", digits, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    // The digits do not depend on the locale, but the decimal mark does.
    std::string s = buf;
    for (char& c : s)
        if (c == ',') c = '.';
    return s;
}

}  // namespace detail

std::string encodeLabelRuns(const std::vector<int>& labels) {
    std::string bytes;
    std::size_t i = 0;
    while (i < labels.size()) {
        const int label = labels[i];
        if (label < -1) throw std::invalid_argument("encodeLabelRuns: a label below -1");
        std::size_t j = i + 1;
        while (j < labels.size() && labels[j] == label) ++j;
        // -1 goes as 2^32 - 1, which the page's Int32Array holds as -1 again.
        detail::appendVarint(bytes, static_cast<std::uint32_t>(label));
        detail::appendVarint(bytes, j - i);
        i = j;
    }
    return detail::base64(bytes);
}

// Writes lengths alone, since runs alternate and the first counts zeros: the mask 1 1 0 becomes 0
// 2 1.
std::string encodeMaskRuns(const std::vector<std::uint8_t>& mask) {
    std::string bytes;
    std::size_t i = 0;
    bool on = false;
    while (i < mask.size()) {
        std::size_t j = i;
        while (j < mask.size() && (mask[j] != 0) == on) ++j;
        detail::appendVarint(bytes, j - i);
        i = j;
        on = !on;
    }
    return detail::base64(bytes);
}

}  // namespace vesk
