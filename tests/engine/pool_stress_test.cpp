// The worker pool under load: many pools and many engines on many threads at
// once, with thread counts above the CPU count. Built and run under
// ThreadSanitizer by the test script; any race fails that run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "infra/parallel.h"
#include "support/test_images.h"
#include "vesk/Vesk.h"

namespace {

void onThreads(const int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; i++) threads.emplace_back(body, i);
    for (std::thread& t : threads) t.join();
}

TEST(PoolStress, ManyPoolsOnManyThreadsRunEveryTaskOnce) {
    const int oversubscribed = 2 * vesk::availableCpuCount() + 3;
    std::atomic<int> wrong{0};
    onThreads(8, [&](const int host) {
        for (int round = 0; round < 20; round++) {
            vesk::detail::WorkerPool pool(round % 2 == 0 ? oversubscribed : 1 + host % 4);
            for (int job = 0; job < 10; job++) {
                const int tasks = 1 + (host * 7 + round * 3 + job) % 64;
                std::vector<int> runs(static_cast<std::size_t>(tasks), 0);
                pool.run(tasks, [&](const int t) { runs[t]++; });
                for (const int r : runs)
                    if (r != 1) wrong++;
            }
        }
    });
    EXPECT_EQ(wrong.load(), 0);
}

TEST(PoolStress, ConcurrentEnginesGiveTheLabelsOfOneThread) {
    const int width = 320, height = 240;
    const std::vector<std::uint32_t> image = vesk_test::noiseImage(width, height, 21);
    std::vector<int> reference;
    int referenceCount = 0;
    {
        Vesk engine;
        engine.SetThreadCount(1);
        std::vector<std::uint32_t> pixels = image;
        engine.DoSuperpixelSegmentation(pixels, width, height, reference, referenceCount, 300, 10.0);
    }
    const int counts[] = {0, 3, 2 * vesk::availableCpuCount() + 1};
    std::atomic<int> differing{0};
    onThreads(6, [&](const int host) {
        for (int round = 0; round < 3; round++) {
            Vesk engine;
            engine.SetThreadCount(counts[(host + round) % 3]);
            std::vector<std::uint32_t> pixels = image;
            std::vector<int> labels;
            int numlabels = 0;
            engine.DoSuperpixelSegmentation(pixels, width, height, labels, numlabels, 300, 10.0);
            if (labels != reference || numlabels != referenceCount) differing++;
        }
    });
    EXPECT_EQ(differing.load(), 0);
}

// A task that throws on a worker must not end the process; the caller gets
// the exception once every task has ended, and the pool stays usable.
TEST(PoolStress, TaskExceptionsReachTheCaller) {
    vesk::detail::WorkerPool pool(4);
    for (int round = 0; round < 20; round++) {
        std::atomic<int> ran{0};
        EXPECT_THROW(pool.run(64,
                              [&](const int t) {
                                  ran++;
                                  if (t % 7 == round % 7) throw std::runtime_error("task failed");
                              }),
                     std::runtime_error);
        EXPECT_EQ(ran.load(), pool.size() == 1 ? 1 + round % 7 : 64);
    }
    std::atomic<int> ran{0};
    pool.run(16, [&](int) { ran++; });
    EXPECT_EQ(ran.load(), 16);
}

// All pools alive at once hold at most one thread per CPU, callers included.
TEST(PoolStress, PoolsAliveTogetherShareTheCpus) {
    const int cpus = vesk::availableCpuCount();
    {
        vesk::detail::WorkerPool first(4 * cpus);
        EXPECT_EQ(first.size(), cpus);
        vesk::detail::WorkerPool second(4);
        EXPECT_EQ(second.size(), 1);
    }
    vesk::detail::WorkerPool again(2);
    EXPECT_EQ(again.size(), std::min(2, cpus));
}

}  // namespace
