// Text forms for the report's script files.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::detail {

// Appends value as an unsigned LEB128 number: seven bits a byte, low first.
void appendVarint(std::string& out, std::uint64_t value);

// Standard base64 with padding.
std::string base64(const std::string& bytes);

// A JSON string literal that is also safe inside any script or page: quotes,
// backslashes, control characters, '<', '>', '&' and the two line separators
// are escaped, and bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string& text);

// A number as JSON: a finite double in the fewest of 15 to 17 significant
// digits that read back as it, with a '.' in every locale; anything else as 0.
std::string jsonNumber(double value);

}  // namespace vesk::detail
