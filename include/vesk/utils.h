// Path-name functions and file helpers. The path functions work on the text
// alone: both '/' and '\\' end a directory part, the dot is the extension mark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Returns the path up to and including its last separator, or "./" when it has none.
std::string getDirectoryFromPath(std::string path);
// Returns everything after the last separator, or the whole path when it has none.
std::string getNameFromPath(std::string path);
// Returns everything after the last dot anywhere in the path, or the whole path when it has none.
std::string getExtension(std::string path);
// Returns the file name cut just before its last dot, or the whole file name when it has none.
std::string getNameFromPathWithoutExtension(std::string path);

// Writes size bytes to a new file beside path and renames it over path once
// complete, so an existing file is never left truncated; true when path now
// holds exactly these bytes. On failure no temporary file is left behind.
// False, with nothing written, when path is empty or data is null while size is not 0.
bool replaceFileContents(const std::string& path, const void* data, std::size_t size);

// True when path can be opened for reading; prints nothing.
bool fileExists(std::string path);
// Appends the name of every entry of dir (".", ".." and hidden ones included) to
// files in the order the system gives them and returns 0; when dir cannot be
// opened, prints "Error(N) opening dir", leaves files as it was and returns N (errno).
int get_files_in_dir(std::string dir, std::vector<std::string>& files);
