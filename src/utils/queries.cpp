/*
 * Asks the file system whether a path opens for reading and which names a directory holds.
 */
#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>

#include "vesk/utils.h"

bool fileExists(std::string path) {
    std::ifstream file(path);
    return file.good();
}

int get_files_in_dir(std::string dir, std::vector<std::string>& files) {
    DIR* const opened = opendir(dir.c_str());
    if (opened == nullptr) {
        // Saved first, since the stream output below may change errno.
        const int error = errno;
        std::cout << "Error(" << error << ") opening " << dir << std::endl;
        return error;
    }
    // The directory is closed on every way out, also when appending throws.
    const std::unique_ptr<DIR, int (*)(DIR*)> directory(opened, closedir);
    while (const dirent* entry = readdir(directory.get())) {
        // Appended after what files already holds, in readdir's unsorted order, with "." and ".."
        // included.
        files.emplace_back(entry->d_name);
    }
    return 0;
}
