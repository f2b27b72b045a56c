/*
 * Cuts path strings at their last separator or dot without consulting the file system; the
 * directory and name parts join back into a usable path.
 */
#include "vesk/utils.h"

namespace {
const char* const separators = "/\\";
}  // namespace

std::string getDirectoryFromPath(std::string path) {
    const std::size_t pos = path.find_last_of(separators);
    // A bare name gets "./", so "a.png" still joins to "./a.png".
    if (pos == std::string::npos) return "./";
    return path.substr(0, pos + 1);
}

std::string getNameFromPath(std::string path) {
    const std::size_t pos = path.find_last_of(separators);
    if (pos == std::string::npos) return path;
    return path.substr(pos + 1);
}

std::string getExtension(std::string path) {
    const std::size_t pos = path.rfind('.');
    if (pos == std::string::npos) return path;
    return path.substr(pos + 1);
}

std::string getNameFromPathWithoutExtension(std::string path) {
    std::string name = getNameFromPath(path);
    // Only the last dot counts: "a.tar.gz" gives "a.tar", and ".rc" gives an empty name.
    const std::size_t pos = name.rfind('.');
    if (pos == std::string::npos) return name;
    return name.substr(0, pos);
}
