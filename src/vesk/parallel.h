// A small fixed pool of worker threads for the engine's data-parallel stages.
// Work is split into numbered tasks whose results never depend on which thread
// runs them or in which order, so every thread count gives the same bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vesk {

// The number of CPUs this process may run on (its affinity mask), at least 1.
int availableCpuCount();

// Resolves a requested thread count: 0 or less means every available CPU.
int resolveThreadCount(int requested);

// The half-open range of part `part` when [0, count) is cut into `parts`
// contiguous pieces whose sizes differ by at most one.
inline std::pair<int, int> splitRange(const int count, const int parts, const int part) {
    const long long begin = static_cast<long long>(count) * part / parts;
    const long long end = static_cast<long long>(count) * (part + 1) / parts;
    return {static_cast<int>(begin), static_cast<int>(end)};
}

class WorkerPool {
public:
    // Starts threads - 1 workers; the calling thread is the last one. With one
    // thread nothing is started and run() calls the tasks in order.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const { return static_cast<int>(m_workers.size()) + 1; }

    // Calls task(t) once for every t in [0, tasks) and returns when all are done.
    // Tasks must write disjoint data.
    void run(int tasks, const std::function<void(int)>& task);

private:
    void workerLoop();
    void takeTasks(const std::function<void(int)>& task, int taskCount);

    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    // The job: written under the mutex, and read under it by a worker that
    // joins (which counts it in m_joined until it is done with the job).
    const std::function<void(int)>* m_task = nullptr;
    int m_taskCount = 0;
    int m_joined = 0;
    std::atomic<int> m_nextTask{0};
    std::atomic<int> m_unfinished{0};
    std::atomic<unsigned> m_generation{0};
    bool m_stopping = false;
};

// Threads worth starting for `work` units when each thread should get at
// least `minWorkPerThread` of them, never more than `threads`.
int threadsForWork(int threads, long long work, long long minWorkPerThread);

}  // namespace vesk
