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

namespace vesk {

// Writes size bytes to a new file beside path and renames it over path once
// complete, so an existing file is never left truncated; true when path now
// holds exactly these bytes. On failure no temporary file is left behind and
// errno says why. False, with nothing written, when path is empty or data is
// null while size is not 0. The new file has the permission bits (0777) of
// the regular file it replaces, never its set-id or sticky bits; a new file,
// or one replacing a symbolic link, gets what the process's umask gives a
// freshly created file. A symbolic link at path is replaced by a regular file,
// its target left alone.
bool replaceFileContents(const std::string& path, const void* data, std::size_t size);

// A file written completely under a temporary name (".vesk-tmp-" and six
// characters) in its target's directory, waiting to be renamed over the
// target by commitPendingFiles; the temporary file is removed when the object
// goes without being committed. Modes follow replaceFileContents.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Writes size bytes to a new temporary file for path, dropping any file
    // this object held before; true when it is complete. On failure nothing
    // is left and error() says why (EINVAL for an empty path, or null data
    // with a size).
    bool write(const std::string& path, const void* data, std::size_t size);

    // write() in steps, for bytes that are made while they are written:
    // open() creates the temporary file for path (dropping any file held
    // before), append() adds bytes at its end and finish() completes it.
    // Each step returns false on failure, leaving nothing behind with
    // error() saying why; a step after a failure, or out of order, writes
    // nothing and returns false (EBADF when no failure came before it).
    // Only one thread at a time may call them.
    bool open(const std::string& path);
    bool append(const void* data, std::size_t size);
    bool finish();
    // Drops the temporary file; error() is 0 afterwards.
    void discard();

    // The errno value of the last failure of a write or of its commit; 0 if none.
    int error() const { return m_error; }
    // The temporary file's path while open() holds it (empty before), for
    // writers in other processes that fill it at offsets of their own; only
    // finish() is called here then.
    const std::string& temporaryPath() const { return m_temporary; }

private:
    friend bool commitPendingFiles(const std::vector<PendingFile*>& files);
    // Drops the temporary file, leaving error() as it is.
    void drop();
    bool fail(int error);

    std::string m_target;
    std::string m_temporary;
    int m_fd = -1;
    // A second descriptor of the temporary file, which keeps its lock (as in
    // use) after finish() closes the first.
    int m_lockFd = -1;
    int m_slot = -1;
    int m_error = 0;
    // The permission bits the finished file takes from the file it
    // replaces; -1 when it keeps what it was created with.
    int m_inheritedMode = -1;
    bool m_written = false;
};

// Renames every written file over its target, back to back and in order, with
// the asynchronous signals blocked on the calling thread meanwhile; true when
// all were renamed. False at once when any of them is not written completely
// (nothing is renamed then). When a rename fails, that file's error() says
// why, and every target renamed before it gets its earlier file back where the
// file system can exchange two names atomically (Linux 3.15 and later, on the
// common local file systems); a target that did not exist keeps its new file.
// No temporary file is left either way.
bool commitPendingFiles(const std::vector<PendingFile*>& files);

// Removes every temporary file that replaceFileContents or a PendingFile of
// this process is writing or holding at this moment. It takes no lock and
// allocates nothing, so a host may call it from its own signal handler
// before ending the process; the library installs no handler itself. It
// waits for a temporary file another thread is creating at that moment (a
// few microseconds), and from then on no new one is created: PendingFile's
// open and write fail with ECANCELED, since the process is to end. At most
// 64 files at a time, with paths below 4096 bytes, are tracked. While
// commitPendingFiles renames, a replaced target's earlier file waits under its
// temporary name for a few microseconds; the committing thread blocks the
// signals meanwhile, but a handler run by another thread of the host in that
// moment removes that earlier file, the new one staying in place.
void removeTemporaryFilesInFlight();

}  // namespace vesk

// True when path can be opened for reading; prints nothing.
bool fileExists(std::string path);
// Appends the name of every entry of dir (".", ".." and hidden ones included) to
// files in the order the system gives them and returns 0; when dir cannot be
// opened, prints "Error(N) opening dir", leaves files as it was and returns N (errno).
int get_files_in_dir(std::string dir, std::vector<std::string>& files);
