#include "parallel.h"

#include <sched.h>

#include <algorithm>

namespace vesk {

int availableCpuCount() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return 1;
    return std::max(1, CPU_COUNT(&mask));
}

int resolveThreadCount(const int requested) {
    return requested > 0 ? requested : availableCpuCount();
}

int threadsForWork(const int threads, const long long work, const long long minWorkPerThread) {
    const long long useful = std::max(1LL, work / std::max(1LL, minWorkPerThread));
    return static_cast<int>(std::min(static_cast<long long>(std::max(1, threads)), useful));
}

namespace {

// Waits for `done` by polling it for a short while before sleeping: the
// stages hand out jobs a few microseconds apart, and waking a sleeping
// thread can take far longer than that.
template <typename Done>
bool spinUntil(const Done& done) {
    for (int i = 0; i < 20000; i++) {
        if (done()) return true;
        if (i % 64 == 63) std::this_thread::yield();
    }
    return false;
}

}  // namespace

WorkerPool::WorkerPool(const int threads) {
    const int workers = std::max(1, threads) - 1;
    m_workers.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; i++) m_workers.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    for (std::thread& worker : m_workers) worker.join();
}

void WorkerPool::run(const int tasks, const std::function<void(int)>& task) {
    if (tasks <= 0) return;
    if (m_workers.empty() || tasks == 1) {
        for (int t = 0; t < tasks; t++) task(t);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_task = &task;
        m_taskCount = tasks;
        m_nextTask.store(0, std::memory_order_relaxed);
        m_unfinished.store(tasks, std::memory_order_relaxed);
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    takeTasks(task, tasks);
    // The job may end only when no worker holds it any more, so that none
    // can call it after this function has returned.
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto finished = [this] {
        return m_unfinished.load(std::memory_order_acquire) == 0 && m_joined == 0;
    };
    while (!finished()) {
        lock.unlock();
        const bool done = spinUntil([this] {
            return m_unfinished.load(std::memory_order_acquire) == 0;
        });
        lock.lock();
        if (!done || !finished()) m_done.wait(lock, finished);
    }
    m_task = nullptr;
}

// Takes task numbers until none is left; which thread gets which number
// does not matter, since the tasks write disjoint data.
void WorkerPool::takeTasks(const std::function<void(int)>& task, const int taskCount) {
    for (;;) {
        const int t = m_nextTask.fetch_add(1, std::memory_order_relaxed);
        if (t >= taskCount) return;
        task(t);
        if (m_unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.notify_one();
        }
    }
}

void WorkerPool::workerLoop() {
    unsigned seen = 0;
    for (;;) {
        if (!spinUntil([&] { return m_generation.load(std::memory_order_acquire) != seen; })) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] {
                return m_generation.load(std::memory_order_acquire) != seen;
            });
        }
        const std::function<void(int)>* task;
        int taskCount;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
            seen = m_generation.load(std::memory_order_acquire);
            task = m_task;
            taskCount = m_taskCount;
            if (task == nullptr) continue;
            m_joined++;
        }
        takeTasks(*task, taskCount);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_joined--;
        }
        m_done.notify_one();
    }
}

}  // namespace vesk
