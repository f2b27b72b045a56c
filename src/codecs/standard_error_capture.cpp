#include "codecs/standard_error_capture.h"

#include <sys/types.h>

#include <cstdio>
#include <mutex>

namespace vesk::detail {

namespace {

// Where this thread's writes to the diverted stream go; null: printed.
thread_local std::string* t_capture = nullptr;

// The stream stderr names while any capture lives, made once and never
// closed: a thread may still be writing through it after the last capture
// ends. stderr is a plain variable in the GNU C library, meant to be set.
struct Diversion {
    std::mutex mutex;
    int captures = 0;
    FILE* stream = nullptr;
    // What stderr named before; written only under the mutex, read by the
    // writes that go through.
    FILE* original = nullptr;
};

Diversion& diversion() {
    static Diversion shared;
    return shared;
}

ssize_t writeDiverted(void* cookie, const char* data, const std::size_t size) {
    if (std::string* const capture = t_capture) {
        try {
            capture->append(data, size);
        } catch (...) {
            // A line lost to a failed allocation is better than an exception through C code.
        }
        return static_cast<ssize_t>(size);
    }
    FILE* const original = __atomic_load_n(&static_cast<Diversion*>(cookie)->original, __ATOMIC_ACQUIRE);
    const std::size_t written = std::fwrite(data, 1, size, original);
    return written == 0 && size > 0 ? -1 : static_cast<ssize_t>(written);
}

FILE* openDiversion(Diversion& shared) {
    cookie_io_functions_t io{};
    io.write = writeDiverted;
    FILE* const stream = fopencookie(&shared, "w", io);
    // Unbuffered as stderr is, so that what goes through keeps its order
    // with what is written to the original stream directly.
    if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace

StandardErrorCapture::StandardErrorCapture() {
    Diversion& shared = diversion();
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.stream == nullptr) shared.stream = openDiversion(shared);
        // Without the stream, the lines are printed as they would be.
        if (shared.stream == nullptr) return;
        if (shared.captures++ == 0) {
            __atomic_store_n(&shared.original, stderr, __ATOMIC_RELEASE);
            __atomic_store_n(&stderr, shared.stream, __ATOMIC_RELEASE);
        }
    }
    m_diverted = true;
    m_outer = t_capture;
    t_capture = &m_text;
}

StandardErrorCapture::~StandardErrorCapture() {
    if (!m_diverted) return;
    t_capture = m_outer;
    Diversion& shared = diversion();
    std::lock_guard<std::mutex> lock(shared.mutex);
    // A caller that set stderr meanwhile keeps its own stream.
    if (--shared.captures == 0 && __atomic_load_n(&stderr, __ATOMIC_ACQUIRE) == shared.stream)
        __atomic_store_n(&stderr, shared.original, __ATOMIC_RELEASE);
}

std::vector<std::string> StandardErrorCapture::lines() const {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < m_text.size()) {
        std::size_t end = m_text.find('\n', begin);
        if (end == std::string::npos) end = m_text.size();
        std::size_t last = end;
        while (last > begin && (m_text[last - 1] == '\r' || m_text[last - 1] == ' ')) last--;
        if (last > begin) lines.push_back(m_text.substr(begin, last - begin));
        begin = end + 1;
    }
    return lines;
}

}  // namespace vesk::detail
