#include "infra/parallel.h"

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <utility>

namespace vesk {

int availableCpuCount() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return 1;
    return std::max(1, CPU_COUNT(&mask));
}

int resolveThreadCount(const int requested) { return requested > 0 ? requested : availableCpuCount(); }

namespace detail {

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

// Threads taking part in pools anywhere in the process, callers included. It
// is the one piece of state shared by all engines: concurrent callers (a batch
// of jobs, an interpreter's threads) share the CPUs through it instead of each
// starting a thread per CPU.
std::atomic<int>& threadsInPools() {
    static std::atomic<int> count{0};
    return count;
}

// Claims the caller and up to `wanted` workers from the CPUs no other pool
// holds; returns the workers granted.
int claimWorkers(const int wanted) {
    const int cpus = availableCpuCount();
    std::atomic<int>& inUse = threadsInPools();
    int current = inUse.load(std::memory_order_relaxed);
    for (;;) {
        const int granted = std::max(0, std::min(wanted, cpus - current - 1));
        if (inUse.compare_exchange_weak(current, current + 1 + granted, std::memory_order_relaxed))
            return granted;
    }
}

void releaseThreads(const int count) { threadsInPools().fetch_sub(count, std::memory_order_relaxed); }

// The signals a worker leaves to the host's threads: all but those raised
// by the faulting instruction itself, which cannot be blocked usefully.
sigset_t asynchronousSignals() {
    sigset_t set;
    sigfillset(&set);
    for (const int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, s);
    return set;
}

bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

}  // namespace

// Threads are started with pthreads rather than std::thread for the small
// stack and the signal mask, and so that a thread that cannot be started is
// an error code to stop at, not an exception to unwind through.
WorkerPool::WorkerPool(const int threads) {
    const int wanted = std::max(1, threads) - 1;
    const int granted = claimWorkers(wanted);
    m_claimed = 1 + granted;
    if (granted == 0) return;
    try {
        m_workers.reserve(static_cast<std::size_t>(granted));
    } catch (...) {
        releaseThreads(m_claimed);
        throw;
    }

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        releaseThreads(granted);
        m_claimed = 1;
        return;
    }
    // The sanitizers keep their own bookkeeping on the stack; they keep the default.
    if (!sanitizedBuild()) pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    const sigset_t blocked = asynchronousSignals();
    sigset_t callers;
    pthread_sigmask(SIG_BLOCK, &blocked, &callers);
    for (int i = 0; i < granted; i++) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &WorkerPool::workerEntry, this) != 0) break;
        m_workers.push_back(thread);
    }
    pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    pthread_attr_destroy(&attributes);
    const int started = static_cast<int>(m_workers.size());
    releaseThreads(granted - started);
    m_claimed = 1 + started;
}

void* WorkerPool::workerEntry(void* pool) {
    static_cast<WorkerPool*>(pool)->workerLoop();
    return nullptr;
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_generation.fetch_add(1, std::memory_order_release);
    }
    m_wake.notify_all();
    for (const pthread_t worker : m_workers) pthread_join(worker, nullptr);
    releaseThreads(m_claimed);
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
        const bool done = spinUntil([this] { return m_unfinished.load(std::memory_order_acquire) == 0; });
        lock.lock();
        if (!done || !finished()) m_done.wait(lock, finished);
    }
    m_task = nullptr;
    if (m_failure) {
        std::exception_ptr failure = std::move(m_failure);
        m_failure = nullptr;
        lock.unlock();
        std::rethrow_exception(failure);
    }
}

// Takes task numbers until none is left; which thread gets which number
// does not matter, since the tasks write disjoint data.
void WorkerPool::takeTasks(const std::function<void(int)>& task, const int taskCount) {
    for (;;) {
        const int t = m_nextTask.fetch_add(1, std::memory_order_relaxed);
        if (t >= taskCount) return;
        // An exception must not end a worker thread (that would end the
        // process), nor the caller's share early while workers still hold
        // the job; it is kept and thrown again once every task has ended.
        try {
            task(t);
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_failure) m_failure = std::current_exception();
        }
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
            m_wake.wait(lock, [&] { return m_generation.load(std::memory_order_acquire) != seen; });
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

BackgroundTask::BackgroundTask(std::function<void()> work) : m_work(std::move(work)) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (!sanitizedBuild()) pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    const sigset_t blocked = asynchronousSignals();
    sigset_t callers;
    pthread_sigmask(SIG_BLOCK, &blocked, &callers);
    m_started = pthread_create(&m_thread, &attributes, &BackgroundTask::entry, this) == 0;
    pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    pthread_attr_destroy(&attributes);
}

BackgroundTask::~BackgroundTask() {
    try {
        wait();
    } catch (...) {
    }
}

void* BackgroundTask::entry(void* task) {
    BackgroundTask& self = *static_cast<BackgroundTask*>(task);
    try {
        self.m_work();
    } catch (...) {
        self.m_failure = std::current_exception();
    }
    return nullptr;
}

void BackgroundTask::wait() {
    if (m_waited) return;
    m_waited = true;
    if (m_started) {
        pthread_join(m_thread, nullptr);
    } else {
        try {
            m_work();
        } catch (...) {
            m_failure = std::current_exception();
        }
    }
    if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
}

}  // namespace detail

}  // namespace vesk
