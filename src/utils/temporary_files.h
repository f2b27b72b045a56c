// The temporary files the outputs are written to before they are renamed
// into place (PendingFile, vesk/utils.h): their names, and the removal of
// those that a run ended by SIGKILL or a power cut left behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::detail {

// ".vesk-tmp-" followed by six letters or digits, in the target's directory.
constexpr const char* kTemporaryPrefix = ".vesk-tmp-";
constexpr std::size_t kTemporaryTailLength = 6;

bool isTemporaryFileName(const std::string& name);

// Removes the files of the temporary pattern in directory (the current one
// when empty) that no live writer holds: every writer keeps its temporary
// file locked until it is renamed or removed, so one whose lock can be taken
// is left from a run that ended. Nothing else is touched, nor a symbolic
// link, nor anything below. The count removed; 0 when the directory cannot
// be read.
std::size_t removeStaleTemporaryFiles(const std::string& directory);

// A file for a run's own intermediate data, in a directory of the caller's
// choice (beside the outputs). It has no name from the moment it exists, so
// nothing of it is left on any exit path, a signal or SIGKILL included; its
// space is freed when the object goes. Each call returns false on failure
// with error() saying why (the errno value); a read past the end fails
// with EIO. Reads and writes of disjoint ranges may come from several
// threads at once.
class ScratchFile {
public:
    ScratchFile() = default;
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Creates the file in directory (the current one when empty).
    bool open(const std::string& directory);
    // Opens the named file at path, created when missing and never cut
    // short, for data that several processes share (a run whose passes are
    // tasks on other machines): it keeps its name, and whoever made its
    // directory removes it.
    bool openShared(const std::string& path);
    bool write(std::uint64_t offset, const void* data, std::size_t size);
    bool read(std::uint64_t offset, void* data, std::size_t size);
    // Frees the file's space; it cannot be read or written afterwards.
    void close();
    int error() const { return m_error.load(); }

private:
    int m_fd = -1;
    std::atomic<int> m_error{0};
};

}  // namespace vesk::detail
