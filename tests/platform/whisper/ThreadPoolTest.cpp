// The pool is shared by concurrent transcriptions; jobs from several callers must neither mix
// nor finish early.

#include "platform/whisper/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using tolvaro::whisper::ThreadPool;

TEST(ThreadPoolTest, ConcurrentCallersEachGetTheirWholeJob)
{
    for (int size : { 1, 3, 8 }) {
        SCOPED_TRACE(size);
        ThreadPool pool(size);
        auto caller = [&](int seed, bool& ok) {
            ok = true;
            for (int round = 0; round < 300; ++round) {
                const int n = 1 + (round * 7 + seed) % 40;
                std::vector<int> hits(n, 0);
                pool.parallelFor(n, [&](int i) { hits[i] += 1; });
                // Every index exactly once, all done by the time parallelFor returns.
                for (int h : hits)
                    ok = ok && h == 1;
            }
        };
        bool ok1 = false, ok2 = false, ok3 = false;
        std::thread a(caller, 1, std::ref(ok1)), b(caller, 2, std::ref(ok2));
        caller(3, ok3);
        a.join();
        b.join();
        EXPECT_TRUE(ok1 && ok2 && ok3);
    }
}

TEST(ThreadPoolTest, CallersBeyondThePoolsCapacityRunTheirJobsThemselves)
{
    // Every job's first index waits until all jobs have started, so all callers are inside the
    // pool at once, more of them than it takes jobs from.
    constexpr int callers = 40, n = 8;
    ThreadPool pool(4);
    std::atomic<int> started { 0 };
    std::vector<std::vector<int>> hits(callers, std::vector<int>(n, 0));
    auto caller = [&](int c) {
        pool.parallelFor(n, [&](int i) {
            if (i == 0) {
                ++started;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (started.load() < callers && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            }
            hits[c][i] += 1;
        });
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back(caller, c);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(started.load(), callers);
    for (const auto& h : hits)
        EXPECT_EQ(h, std::vector<int>(n, 1));
}

TEST(ThreadPoolTest, WorkersSleepAndWakeBetweenJobs)
{
    ThreadPool pool(4);
    std::atomic<int> sum { 0 };
    for (int round = 0; round < 3; ++round) {
        pool.parallelFor(100, [&](int i) { sum += i; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // past the polling, into sleep
    }
    EXPECT_EQ(sum.load(), 3 * 4950);
}
