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
    std::atomic<int> active { 0 }; // workers inside the job
    bool isDone() const { return active.load() == 0 && done.load() == n; }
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

void ThreadPool::runIndices(Job& job)
{
    for (;;) {
        const int i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n)
            return;
        (*job.fn)(i);
        job.done.fetch_add(1);
    }
}

ThreadPool::Job* ThreadPool::takeJob()
{
    while (!queue_.empty()) {
        Job* job = queue_.front();
        if (job->next.load(std::memory_order_relaxed) < job->n) {
            // Counted while the mutex is held: the owner removes its job under the mutex, so a
            // job taken here is still alive.
            job->active.fetch_add(1);
            return job;
        }
        queue_.pop_front(); // fully handed out; its owner waits for the stragglers
        queued_.fetch_sub(1);
    }
    return nullptr;
}

void ThreadPool::workerLoop()
{
    for (;;) {
        Job* job;
        {
            std::unique_lock lock(mutex_);
            job = takeJob();
            if (!job) {
                lock.unlock();
                spinUntil([&] { return queued_.load(std::memory_order_relaxed) > 0; });
                lock.lock();
                job = takeJob();
                if (!job) {
                    sleepers_.fetch_add(1);
                    workCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                    sleepers_.fetch_sub(1);
                    if (stopping_)
                        return;
                    continue;
                }
            }
        }
        runIndices(*job);
        job->active.fetch_sub(1); // the job may be gone after this
        if (waiters_.load() > 0) {
            std::lock_guard lock(mutex_);
            doneCv_.notify_all();
        }
    }
}

void ThreadPool::parallelFor(int n, const std::function<void(int)>& fn)
{
    if (n <= 0)
        return;
    if (n == 1 || workers_.empty()) {
        for (int i = 0; i < n; ++i)
            fn(i);
        return;
    }
    Job job;
    job.fn = &fn;
    job.n = n;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&job);
        queued_.fetch_add(1);
    }
    if (sleepers_.load() > 0)
        workCv_.notify_all();
    runIndices(job);
    spinUntil([&] { return job.isDone(); });
    std::unique_lock lock(mutex_);
    if (!job.isDone()) {
        waiters_.fetch_add(1);
        doneCv_.wait(lock, [&] { return job.isDone(); });
        waiters_.fetch_sub(1);
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == &job) {
            queue_.erase(it);
            queued_.fetch_sub(1);
            break;
        }
    }
}

} // namespace tolvaro::whisper
