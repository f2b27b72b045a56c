/*
 * Chooses thread counts and runs numbered tasks on a pool of waiting threads. A run publishes its
 * task under the mutex, wakes the workers and takes tasks itself until all are finished. The pool
 * holds one task and one set of counters, so runs must not overlap.
 */
#include "vesk/parallel.h"

#include <sched.h>

#include <algorithm>

namespace vesk {

int availableCpuCount() {
    // The affinity mask counts the CPUs this thread may use, which can be fewer than the machine
    // has.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return 1;
    return std::max(1, CPU_COUNT(&mask));
}

int resolveThreadCount(const int requested) {
    return requested > 0 ? requested : availableCpuCount();
}

int threadsForWork(const int threads, const long long work, const long long minWorkPerThread) {
    // Work of 1000 with a minimum of 300 supports 3 threads, even if 8 are offered.
    const long long useful = std::max(1LL, work / std::max(1LL, minWorkPerThread));
    return static_cast<int>(std::min(static_cast<long long>(std::max(1, threads)), useful));
}

WorkerPool::WorkerPool(const int threads) {
    // The thread calling run is the remaining one.
    const int workers = std::max(1, threads) - 1;
    m_workers.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; i++) m_workers.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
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
        m_nextTask = 0;
        m_unfinished = tasks;
        m_generation++;
    }
    m_wake.notify_all();
    takeTasks();
    std::unique_lock<std::mutex> lock(m_mutex);
    // All numbers may be taken while workers still execute some, and they use the caller's task
    // object, so run must wait.
    m_done.wait(lock, [this] { return m_unfinished == 0; });
    // A worker waking late then finds no task instead of a dangling pointer.
    m_task = nullptr;
}

// Takes task numbers one at a time until none is left; which thread gets
// which number does not matter, since the tasks write disjoint data.
void WorkerPool::takeTasks() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_task != nullptr && m_nextTask < m_taskCount) {
        const int t = m_nextTask++;
        const std::function<void(int)>& task = *m_task;
        // Running the task unlocked lets the others proceed in parallel.
        lock.unlock();
        task(t);
        lock.lock();
        if (--m_unfinished == 0) m_done.notify_one();
    }
}

void WorkerPool::workerLoop() {
    unsigned seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping || m_generation != seen; });
            if (m_stopping) return;
            seen = m_generation;
        }
        takeTasks();
    }
}

}  // namespace vesk
