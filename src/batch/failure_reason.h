// The words a batch gives for an input that could not be run: why, without
// the input's path, which its line and its summary row name already.
#pragma once

#include <string>

#include "vesk/tool.h"

namespace vesk::detail {

// The reason for a failed runToolJob of the input at path: the system's
// words for a file that cannot be read ("No such file or directory"),
// "unsupported format .gif" for a file of another format, "truncated" for a
// PNG or JPEG file that ends early, "empty file", "not an image", and the
// memory rule's refusal without the path ("too large (...)"). Every other
// failure (a save, a bad argument) keeps the tool's line.
std::string inputFailureReason(const std::string& path, const ToolResult& tool);

// True for a file that starts as a PNG or JPEG file and ends before its
// last chunk or marker.
bool endsEarly(const std::string& path);

}  // namespace vesk::detail
