#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvaro::whisper {

// A fixed set of worker threads running index ranges. Several callers may run jobs at the same
// time (two transcriptions on one model); each caller works on its own job too, so a pool of
// size 1 has no worker threads at all. Decoding one token runs a few dozen short jobs, so idle
// workers spin briefly before they sleep: a wake-up through the scheduler would cost more than
// the job.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // One pool per thread count for the whole process, alive while anyone holds it.
    static std::shared_ptr<ThreadPool> shared(int threads);

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs fn(i) for every i in [0, n) and returns when all have finished.
    void parallelFor(int n, const std::function<void(int)>& fn);

private:
    struct Job;
    // Where a caller posts its job. Workers find jobs here without taking a lock: a job costs the
    // caller one compare-and-swap, not a mutex that every spinning worker also wants.
    struct alignas(64) Slot {
        std::atomic<bool> owned { false }; // held by one caller from posting until its job is over
        std::atomic<Job*> job { nullptr }; // null once every index has been handed out
        std::atomic<int> users { 0 }; // workers that may be looking at job
    };
    static constexpr int slotCount = 16;

    void workerLoop();
    bool anyJob() const;
    bool runPosted(); // runs indices of posted jobs; false when there were none
    static bool runIndices(Job& job);

    std::vector<std::thread> workers_;
    Slot slots_[slotCount];
    std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable doneCv_;
    std::atomic<int> sleepers_ { 0 }; // workers waiting on workCv_
    std::atomic<int> waiters_ { 0 }; // callers waiting on doneCv_
    std::atomic<bool> stopping_ { false };
};

} // namespace tolvaro::whisper
