#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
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
    void workerLoop();
    Job* takeJob(); // under mutex_
    static void runIndices(Job& job);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable doneCv_;
    std::deque<Job*> queue_;
    std::atomic<int> queued_ { 0 }; // queue_.size(), readable without the mutex
    std::atomic<int> sleepers_ { 0 }; // workers waiting on workCv_
    std::atomic<int> waiters_ { 0 }; // callers waiting on doneCv_
    bool stopping_ = false;
};

} // namespace tolvaro::whisper
