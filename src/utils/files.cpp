#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "infra/parallel.h"
#include "utils/temporary_files.h"
#include "vesk/utils.h"

namespace vesk {

namespace {

// ---- Temporary files in flight ---------------------------------------------
// A signal handler must find the temporary files of a run without taking a
// lock or touching the heap, so their names sit in a fixed table of slots.
// It is the one table of this kind in the process, hence static storage. A
// slot is free (0), being filled or emptied (1), or holds a name (2); the
// handler only reads slots that hold a name.
// Enough for every output of a batch run's images in flight on a large machine;
// the table is zero pages until used.
constexpr int kSlots = 1024;
constexpr std::size_t kSlotPath = 4096;

struct Slot {
    std::atomic<int> state{0};
    char path[kSlotPath]{};
};

// Constant-initialized (all zero) before any code runs, so a handler never
// meets it half made.
Slot slotTable[kSlots];

Slot* slots() { return slotTable; }

// A file being created is listed just before it exists, so a removal that
// ran between the two would miss it; removal therefore waits for the
// creations under way, and refuses those that start after it, since the
// process ends right after it. Beside the table, for the same reason.
std::atomic<int> creationsUnderWay{0};
std::atomic<bool> removalBegun{false};

// The slot that now lists path, or -1 when the table is full or the path too
// long (that file is then only left to the run's own clean-up).
int listTemporary(const std::string& path) {
    if (path.size() >= kSlotPath) return -1;
    Slot* table = slots();
    for (int i = 0; i < kSlots; i++) {
        int expected = 0;
        if (!table[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
        std::memcpy(table[i].path, path.c_str(), path.size() + 1);
        table[i].state.store(2, std::memory_order_release);
        return i;
    }
    return -1;
}

void unlistTemporary(const int slot) {
    if (slot < 0) return;
    Slot& s = slots()[slot];
    s.state.store(1, std::memory_order_relaxed);
    s.state.store(0, std::memory_order_release);
}

// ---- Writing ----------------------------------------------------------------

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

// A name for a temporary file; the caller retries when it exists already.
std::string temporaryName(const std::string& directory) {
    static std::atomic<std::uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t value = (static_cast<std::uint64_t>(now.tv_nsec) << 20) ^
                          static_cast<std::uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
                          counter.fetch_add(1, std::memory_order_relaxed) * 0xBF58476D1CE4E5B9ull;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = directory + vesk::detail::kTemporaryPrefix;
    for (std::size_t i = 0; i < vesk::detail::kTemporaryTailLength; i++) {
        name += alphabet[value % 62];
        value /= 62;
    }
    return name;
}

// Blocks the asynchronous signals on the calling thread for a scope, so that
// a handler never sees the outputs half renamed.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, s);
        pthread_sigmask(SIG_BLOCK, &all, &m_previous);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t m_previous;
};

// Swaps two names atomically; false (errno set) where the file system or
// kernel cannot.
bool exchangeNames(const std::string& a, const std::string& b) {
#ifdef RENAME_EXCHANGE
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    errno = EINVAL;
    return false;
#endif
}

// A temporary file in use is locked for its whole life, so that a clean-up
// after a run that was killed can tell it from one that is stale. False when
// a clean-up holds it or has removed it already.
bool holdAsInUse(const int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

bool isTemporaryTail(const char* tail) {
    std::size_t length = 0;
    for (; tail[length] != '\0'; length++)
        if (!std::isalnum(static_cast<unsigned char>(tail[length]))) return false;
    return length == vesk::detail::kTemporaryTailLength;
}

}  // namespace

// ---- PendingFile --------------------------------------------------------------

PendingFile::~PendingFile() { drop(); }

void PendingFile::drop() {
    // Removed before its lock goes, so that no one takes it for stale.
    if (!m_temporary.empty()) unlink(m_temporary.c_str());
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    if (m_lockFd >= 0) close(m_lockFd);
    m_lockFd = -1;
    unlistTemporary(m_slot);
    m_slot = -1;
    m_temporary.clear();
    m_written = false;
}

void PendingFile::discard() {
    drop();
    m_error = 0;
}

bool PendingFile::fail(const int error) {
    m_error = error;
    drop();
    return false;
}

bool PendingFile::open(const std::string& path) {
    drop();
    m_target = path;
    m_error = 0;
    if (path.empty()) return fail(EINVAL);
    // The temporary file lives in the target's own directory, so the final
    // rename stays on one file system and is atomic.
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    // Created with 0666, so the process's umask gives it the mode of a new
    // file; a replaced regular file passes on its permission bits, never its
    // set-id or sticky bits. A symbolic link is not followed: the new file
    // replaces the link itself.
    struct stat st;
    const bool replacesRegular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    m_inheritedMode = replacesRegular ? static_cast<int>(st.st_mode & 0777) : -1;
    int error = EEXIST;
    {
        // Held, so that a removal run by a handler on this very thread never
        // waits for the creation it interrupted.
        const SignalsHeld held;
        creationsUnderWay.fetch_add(1);
        if (removalBegun.load()) error = ECANCELED;
        for (int attempt = 0; attempt < 100 && m_fd < 0 && error == EEXIST; attempt++) {
            m_temporary = temporaryName(directory);
            m_slot = listTemporary(m_temporary);
            m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            error = m_fd < 0 ? errno : 0;
            if (m_fd >= 0 && !holdAsInUse(m_fd)) {
                // Taken by a clean-up in the instant between; it removes the file.
                close(m_fd);
                m_fd = -1;
                error = EEXIST;
            }
            if (m_fd < 0) {
                unlistTemporary(m_slot);
                m_slot = -1;
                m_temporary.clear();
            }
        }
        creationsUnderWay.fetch_sub(1);
    }
    if (m_fd < 0) return fail(error);
    // The lock lives as long as any descriptor of the file is open; this one
    // keeps it from finish() to the commit. Without it the file is still
    // written, only unguarded once finished.
    m_lockFd = fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    return true;
}

bool PendingFile::append(const void* data, const std::size_t size) {
    if (m_fd < 0) {
        if (m_error == 0) m_error = EBADF;
        return false;
    }
    if (data == nullptr && size > 0) return fail(EINVAL);
    if (!writeAll(m_fd, data, size)) return fail(errno);
    return true;
}

bool PendingFile::finish() {
    if (m_fd < 0) {
        if (m_error == 0) m_error = EBADF;
        return false;
    }
    if (m_inheritedMode >= 0 && fchmod(m_fd, static_cast<mode_t>(m_inheritedMode)) != 0) return fail(errno);
    const int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0) return fail(errno);
    m_written = true;
    return true;
}

bool PendingFile::write(const std::string& path, const void* data, const std::size_t size) {
    if (data == nullptr && size > 0) {
        drop();
        m_target = path;
        return fail(EINVAL);
    }
    return open(path) && append(data, size) && finish();
}

bool commitPendingFiles(const std::vector<PendingFile*>& files) {
    for (const PendingFile* file : files)
        if (!file->m_written) return false;
    const SignalsHeld held;
    // Each target that existed is swapped with its new file, so that its
    // earlier contents wait under the temporary name until every rename has
    // succeeded and can be swapped back when a later one fails.
    std::vector<bool> swapped(files.size(), false);
    for (std::size_t i = 0; i < files.size(); i++) {
        PendingFile& file = *files[i];
        struct stat st;
        const bool exists = lstat(file.m_target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        bool done = exists && exchangeNames(file.m_temporary, file.m_target);
        swapped[i] = done;
        if (!done) done = rename(file.m_temporary.c_str(), file.m_target.c_str()) == 0;
        if (done) continue;
        file.fail(errno);
        for (std::size_t j = 0; j < i; j++) {
            PendingFile& earlier = *files[j];
            if (swapped[j]) exchangeNames(earlier.m_temporary, earlier.m_target);
            // Not swapped: renamed over nothing, so no earlier file was lost.
            if (!swapped[j]) earlier.m_temporary.clear();
            earlier.drop();
        }
        return false;
    }
    for (std::size_t i = 0; i < files.size(); i++)
        // A swapped file's temporary name now holds the earlier contents.
        if (!swapped[i]) files[i]->m_temporary.clear();
    // Removing an earlier file frees its page cache, about 0.1 ms per MB
    // here, so the earlier files are removed side by side (one after another
    // without memory for a thread); all are gone before this returns.
    {
        std::vector<std::unique_ptr<detail::BackgroundTask>> removals;
        try {
            for (std::size_t i = 1; i < files.size(); i++)
                if (!files[i]->m_temporary.empty())
                    removals.push_back(
                        std::make_unique<detail::BackgroundTask>([file = files[i]] { file->drop(); }));
        } catch (const std::bad_alloc&) {
        }
        if (!files.empty()) files[0]->drop();
        for (const auto& removal : removals) removal->wait();
    }
    for (PendingFile* file : files) file->drop();
    return true;
}

bool replaceFileContents(const std::string& path, const void* data, const std::size_t size) {
    PendingFile file;
    return file.write(path, data, size) && commitPendingFiles({&file});
}

void removeTemporaryFilesInFlight() {
    removalBegun.store(true);
    while (creationsUnderWay.load() != 0) {
    }
    Slot* table = slots();
    for (int i = 0; i < kSlots; i++)
        if (table[i].state.load(std::memory_order_acquire) == 2) unlink(table[i].path);
}

namespace detail {

bool isTemporaryFileName(const std::string& name) {
    return name.compare(0, std::strlen(kTemporaryPrefix), kTemporaryPrefix) == 0 &&
           isTemporaryTail(name.c_str() + std::strlen(kTemporaryPrefix));
}

std::size_t removeStaleTemporaryFiles(const std::string& directory) {
    const int dirFd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return 0;
    DIR* const opened = fdopendir(dirFd);
    if (opened == nullptr) {
        close(dirFd);
        return 0;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, closedir);
    std::size_t removed = 0;
    while (const dirent* entry = readdir(listing.get())) {
        if (!isTemporaryFileName(entry->d_name)) continue;
        const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        // Only a regular file no live writer holds, and still the one of that name.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
            named.st_ino == held.st_ino && unlinkat(dirFd, entry->d_name, 0) == 0)
            removed++;
        close(fd);
    }
    return removed;
}

ScratchFile::~ScratchFile() { close(); }

void ScratchFile::close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool ScratchFile::open(const std::string& directory) {
    close();
    m_error = 0;
    const std::string where = directory.empty() ? std::string(".") : directory;
#ifdef O_TMPFILE
    m_fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd >= 0) return true;
    // Only a file system without unnamed files falls back to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        m_error = errno;
        return false;
    }
#endif
    const std::string prefix = where.back() == '/' ? where : where + "/";
    // The name lives only between the creation and the unlink, which a
    // signal handled on this thread cannot come between and one handled on
    // another waits for, as for a PendingFile's creation.
    const SignalsHeld held;
    creationsUnderWay.fetch_add(1);
    int error = removalBegun.load() ? ECANCELED : EEXIST;
    for (int attempt = 0; attempt < 100 && m_fd < 0 && error == EEXIST; attempt++) {
        const std::string name = temporaryName(prefix);
        m_fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        error = m_fd < 0 ? errno : 0;
        if (m_fd >= 0) unlink(name.c_str());
    }
    creationsUnderWay.fetch_sub(1);
    m_error = error;
    return m_fd >= 0;
}

bool ScratchFile::openShared(const std::string& path) {
    close();
    m_error = 0;
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0) m_error = errno;
    return m_fd >= 0;
}

bool ScratchFile::write(std::uint64_t offset, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = pwrite(m_fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            m_error = written < 0 ? errno : EIO;
            return false;
        }
        bytes += written;
        offset += static_cast<std::uint64_t>(written);
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ScratchFile::read(std::uint64_t offset, void* data, std::size_t size) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = pread(m_fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            m_error = got < 0 ? errno : EIO;
            return false;
        }
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace detail

}  // namespace vesk
