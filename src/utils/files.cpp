#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "vesk/utils.h"

namespace {

// A replaced file keeps its permissions; a new one gets what the process's
// umask would give a freshly created file.
mode_t modeForTarget(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool writeAll(const int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool replaceFileContents(const std::string& path, const void* data, const std::size_t size) {
    if (path.empty() || (data == nullptr && size > 0)) return false;
    // The temporary file lives in the target's own directory, so the final
    // rename stays on one file system and is atomic.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string temporary = directory + ".vesk-tmp-XXXXXX";

    const int fd = mkstemp(&temporary[0]);
    if (fd < 0) return false;
    bool ok = writeAll(fd, data, size);
    ok = fchmod(fd, modeForTarget(path)) == 0 && ok;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}
