#include "platform/whisper/ThreadPool.h"

#include "platform/whisper/Ops.h"

#include <chrono>
#include <map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolvaro::whisper {

namespace {

// Polls `ready` for a short while: first busy, then yielding the processor so that a thread we
// wait for can run when the cores are oversubscribed (two engines decoding at once).
template <typename Pred> bool spinUntil(Pred ready)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int round = 0;; ++round) {
        if (ready())
            return true;
        if ((round & 63) == 63) {
            const auto elapsed = Clock::now() - start;
            if (elapsed > std::chrono::microseconds(200))
                return false;
            if (elapsed > std::chrono::microseconds(20)) {
                std::this_thread::yield();
                continue;
            }
        }
#if defined(__x86_64__)
        _mm_pause();
#endif
    }
}

} // namespace

struct ThreadPool::Job {
    const std::function<void(int)>* fn;
    int n;
    std::atomic<int> next { 0 };
    std::atomic<int> done { 0 };
};

std::shared_ptr<ThreadPool> ThreadPool::shared(int threads)
{
    static std::mutex mutex;
    static std::map<int, std::weak_ptr<ThreadPool>> pools;
    std::lock_guard lock(mutex);
    auto& slot = pools[threads];
    auto pool = slot.lock();
    if (!pool) {
        pool = std::make_shared<ThreadPool>(threads);
        slot = pool;
    }
    return pool;
}

ThreadPool::ThreadPool(int threads)
{
    useSingleThreadedBlas();
    for (int i = 1; i < threads; ++i)
        workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    for (auto& t : workers_)
        t.join();
}

bool ThreadPool::runIndices(Job& job)
{
    bool ran = false;
    for (;;) {
        const int i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n)
            return ran;
        (*job.fn)(i);
        job.done.fetch_add(1);
        ran = true;
    }
}

bool ThreadPool::anyJob() const
{
    // Sequentially consistent: a worker going to sleep must see a job posted before its count in
    // sleepers_ was read by the poster.
    for (const Slot& slot : slots_)
        if (slot.job.load())
            return true;
    return false;
}

bool ThreadPool::runPosted()
{
    bool ran = false;
    for (Slot& slot : slots_) {
        if (!slot.job.load(std::memory_order_relaxed))
            continue;
        // Counted before the job is read: its owner clears the slot, then waits for users to
        // drop to zero before the job goes away.
        slot.users.fetch_add(1);
        if (Job* job = slot.job.load())
            ran = runIndices(*job) || ran;
        slot.users.fetch_sub(1);
    }
    if (ran && waiters_.load() > 0) {
        std::lock_guard lock(mutex_);
        doneCv_.notify_all();
    }
    return ran;
}

void ThreadPool::workerLoop()
{
    while (!stopping_.load(std::memory_order_relaxed)) {
        if (runPosted())
            continue;
        if (spinUntil([&] { return anyJob() || stopping_.load(std::memory_order_relaxed); }))
            continue;
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1);
        workCv_.wait(lock, [&] { return stopping_.load() || anyJob(); });
        sleepers_.fetch_sub(1);
    }
}

void ThreadPool::parallelFor(int n, const std::function<void(int)>& fn)
{
    if (n <= 0)
        return;
    Slot* slot = nullptr;
    if (n > 1 && !workers_.empty()) {
        for (Slot& s : slots_) {
            bool free = false;
            if (s.owned.compare_exchange_strong(free, true)) {
                slot = &s;
                break;
            }
        }
    }
    if (!slot) { // nothing to share, or every slot taken by other callers: run it here
        for (int i = 0; i < n; ++i)
            fn(i);
        return;
    }
    Job job;
    job.fn = &fn;
    job.n = n;
    slot->job.store(&job);
    if (sleepers_.load() > 0) {
        std::lock_guard lock(mutex_);
        workCv_.notify_all();
    }
    runIndices(job);
    // Every index is handed out: no worker may start on the job any more.
    slot->job.store(nullptr);
    if (!spinUntil([&] { return job.done.load() == n; })) {
        std::unique_lock lock(mutex_);
        waiters_.fetch_add(1);
        doneCv_.wait(lock, [&] { return job.done.load() == n; });
        waiters_.fetch_sub(1);
    }
    // A worker may still hold the job's address for a moment after its last index.
    while (slot->users.load() > 0)
        std::this_thread::yield();
    slot->owned.store(false);
}

} // namespace tolvaro::whisper
