// A small fixed pool of worker threads for the engine's data-parallel stages.
// Work is split into numbered tasks whose results never depend on which thread
// runs them or in which order, so every thread count gives the same bytes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vesk/threads.h"

namespace vesk::detail {

// The half-open range of part `part` when [0, count) is cut into `parts`
// contiguous pieces whose sizes differ by at most one.
inline std::pair<int, int> splitRange(const int count, const int parts, const int part) {
    const long long begin = static_cast<long long>(count) * part / parts;
    const long long end = static_cast<long long>(count) * (part + 1) / parts;
    return {static_cast<int>(begin), static_cast<int>(end)};
}

// Stack reserved for each worker thread. The tasks keep their data on the
// heap and need a few kilobytes of stack; the default of the main thread's
// limit (often 8 MiB) would only cost address space, which counts against a
// run's memory budget once per thread.
constexpr std::size_t kWorkerStackBytes = std::size_t{512} << 10;

class WorkerPool {
public:
    // Starts up to threads - 1 workers; the calling thread is the last one.
    // Fewer are started when a thread cannot be started (a process or memory
    // limit) and when other pools alive in the process at the same time
    // already keep every CPU of the affinity mask busy: all pools together
    // start at most one thread per CPU, counting each pool's caller. With one
    // thread nothing is started and run() calls the tasks in order. Results
    // never depend on how many threads run, so none of this shows in them.
    // Workers block the asynchronous signals, which therefore reach only the
    // host's own threads.
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The threads that run tasks: the workers started and the caller.
    int size() const { return static_cast<int>(m_workers.size()) + 1; }

    // Calls task(t) once for every t in [0, tasks) and returns when all are done.
    // Tasks must write disjoint data. An exception thrown by a task is thrown
    // again here once every task has ended (the first one, when several
    // throw); with one thread the tasks after it are not called.
    void run(int tasks, const std::function<void(int)>& task);

private:
    static void* workerEntry(void* pool);
    void workerLoop();
    void takeTasks(const std::function<void(int)>& task, int taskCount);

    std::vector<pthread_t> m_workers;
    // The CPUs this pool holds in the process-wide count: its caller and workers.
    int m_claimed = 0;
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
    std::exception_ptr m_failure;  // under the mutex
};

// Runs one function on a thread of its own beside the caller, started as the
// pools start their workers (small stack, asynchronous signals blocked). The
// thread is not counted among the pools' threads: a pool the function starts
// counts it as its caller. When no thread can be started, wait() runs the
// function itself.
class BackgroundTask {
public:
    explicit BackgroundTask(std::function<void()> work);
    // Waits for the function, dropping what it threw.
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Returns once the function has ended, throwing again what it threw; later calls return at once.
    void wait();

private:
    static void* entry(void* task);

    std::function<void()> m_work;
    pthread_t m_thread{};
    bool m_started = false;
    bool m_waited = false;
    std::exception_ptr m_failure;
};

// Hands finished items 0..count-1 to a step that must take them one at a
// time and in ascending order, from whichever thread finishes them. One
// thread at a time holds the turn; it takes every item that is finished and
// next in order, then gives the turn back and looks once more, so an item
// finished meanwhile by a thread that found the turn taken is never left
// behind. The others go on with their work while the turn is held. A take
// that returns false stops the handing on: no later item is taken.
class InOrder {
public:
    explicit InOrder(const int count) : m_finished(static_cast<std::size_t>(count)) {}

    void reset() {
        for (std::atomic<bool>& f : m_finished) f.store(false);
        m_next = 0;
        m_failed.store(false);
    }

    template <typename Take>
    void finished(const int item, const Take& take) {
        m_finished[static_cast<std::size_t>(item)].store(true);
        const int count = static_cast<int>(m_finished.size());
        for (;;) {
            if (m_failed.load() || m_turnTaken.exchange(true)) return;
            int next = m_next;
            bool ok = true;
            while (ok && next < count && m_finished[static_cast<std::size_t>(next)].load()) ok = take(next++);
            m_next = next;
            if (!ok) m_failed.store(true);
            m_turnTaken.store(false);
            if (!ok || next >= count || !m_finished[static_cast<std::size_t>(next)].load()) return;
        }
    }

    // Whether a take returned false.
    bool failed() const { return m_failed.load(); }
    // Once every thread is done: whether every item was taken.
    bool allTaken() const { return !failed() && m_next == static_cast<int>(m_finished.size()); }

private:
    std::vector<std::atomic<bool>> m_finished;
    std::atomic<bool> m_turnTaken{false};
    std::atomic<bool> m_failed{false};
    // Read and written only by the thread holding the turn.
    int m_next = 0;
};

// Threads worth starting for `work` units when each thread should get at
// least `minWorkPerThread` of them, never more than `threads`.
int threadsForWork(int threads, long long work, long long minWorkPerThread);

}  // namespace vesk::detail
