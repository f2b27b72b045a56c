// The text of a failure as the front ends print it: each failure is one line,
// while the messages of exceptions and of the imaging library may span lines.
#pragma once

#include <string>

namespace vesk::detail {

// text with every line break turned into a space and the spaces at its end dropped.
inline std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace vesk::detail
