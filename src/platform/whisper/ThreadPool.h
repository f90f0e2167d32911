#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tolvaro::whisper {

// The thread count a model gets when its caller names none: every core this process may run on,
// at most 8. The two engines of a session share one pool of that size (see shared()), and each
// caller takes part in its own jobs, so the pool holds one thread fewer than it is sized for.
int defaultThreadCount();

// A fixed set of worker threads running index ranges. Several callers may run jobs at the same
// time (two transcriptions on one model); each caller works on its own job too, so a pool of
// size 1 has no worker threads at all. Decoding one token runs a few dozen short jobs, so idle
// workers spin briefly before they sleep: a wake-up through the scheduler would cost more than
// the job.
//
// The pool watches how busy the processors are with other programs' work and lets only as many
// workers help as there are cores left for it: a worker that waits for a core holds up every job
// it has taken a piece of, so on a loaded machine more threads would decode slower than one.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // One pool per thread count for the whole process, alive while anyone holds it.
    static std::shared_ptr<ThreadPool> shared(int threads);

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Runs fn(i) for every i in [0, n) and returns when all have finished. An exception thrown
    // by fn (an allocation that failed) is thrown again here once the job is over.
    void parallelFor(int n, const std::function<void(int)>& fn);

    // While a Stop lives, the jobs its thread posts skip their remaining indices once the token
    // asks to stop, so that long work ends within one index's time. The results are then
    // unusable: the caller checks stopRequested() and gives up.
    class Stop {
    public:
        explicit Stop(std::stop_token token);
        ~Stop();
        Stop(const Stop&) = delete;
        Stop& operator=(const Stop&) = delete;

    private:
        std::stop_token token_;
        const std::stop_token* previous_;
    };
    // Whether the calling thread's Stop asks to stop.
    static bool stopRequested();

    // How many cores other programs want, from the time they kept our cores busy and the threads
    // of theirs waiting to run on the whole machine: a core busy all the time may have several
    // threads queued for it, and a helper put there would wait its turn behind them.
    static double othersLoad(double othersBusy, double othersRunnable, int cores, int onlineCpus);
    // Workers that may help, given the cores this process may use, how many of them other
    // programs keep busy (on average) and how many callers run jobs themselves.
    static int helpersFor(int workers, int cores, double othersBusy, int callers);
    // The workers allowed to help now.
    int helpers() const { return helpers_.load(std::memory_order_relaxed); }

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

    void workerLoop(int index);
    bool anyJob() const;
    bool runPosted(); // runs indices of posted jobs; false when there were none
    static bool runIndices(Job& job);
    void sampleLoad(); // now and then: how busy the other programs keep the cores

    std::vector<std::thread> workers_;
    Slot slots_[slotCount];
    std::mutex mutex_;
    std::condition_variable workCv_; // helpers waiting for a job
    std::condition_variable parkCv_; // workers not allowed to help, waiting until they are
    std::condition_variable doneCv_;
    std::atomic<int> sleepers_ { 0 }; // helpers waiting on workCv_
    std::atomic<int> waiters_ { 0 }; // callers waiting on doneCv_
    std::atomic<int> callers_ { 0 }; // callers inside parallelFor
    std::atomic<int> helpers_ { 0 }; // workers 1..helpers_ take part in jobs
    std::atomic<bool> stopping_ { false };

    struct LoadSample {
        std::chrono::steady_clock::time_point when;
        double busySeconds = 0; // of the cores we may use, by everyone
        double ownSeconds = 0; // processor time of this process
    };
    std::mutex sampleMutex_;
    LoadSample lastSample_;
    std::atomic<int64_t> nextSampleNs_ { 0 };
    double othersRunnable_ = -1; // smoothed; negative until first read
    int cores_ = 1;
    int onlineCpus_ = 1;
    std::vector<int> cpus_; // the processors this process may run on
};

} // namespace tolvaro::whisper
