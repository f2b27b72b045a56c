// Lets go of whoever waits on a FIFO for a writer, once a deadline has
// passed: a test of a FIFO input then fails on its clock instead of hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vesk_test {

class FifoUnblocker {
public:
    FifoUnblocker(std::string path, const std::chrono::milliseconds deadline)
        : m_path(std::move(path)), m_thread([this, deadline] { run(deadline); }) {}
    ~FifoUnblocker() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    FifoUnblocker(const FifoUnblocker&) = delete;
    FifoUnblocker& operator=(const FifoUnblocker&) = delete;

private:
    void run(const std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_changed.wait_for(lock, deadline, [this] { return m_done; })) return;
        // Every reader that opens it after the deadline is let go too.
        while (!m_changed.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_done; })) {
            const int fd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
    }

    const std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace vesk_test
