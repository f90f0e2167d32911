#include "platform/whisper/ThreadPool.h"

#include "platform/whisper/Ops.h"

#include <atomic>

namespace tolvaro::whisper {

struct ThreadPool::Job {
    const std::function<void(int)>* fn;
    int n;
    std::atomic<int> next { 0 };
    std::atomic<int> done { 0 };
    int active = 0; // workers inside the job; guarded by the pool mutex
};

ThreadPool::ThreadPool(int threads)
{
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
        int i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n)
            return;
        (*job.fn)(i);
        job.done.fetch_add(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::workerLoop()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        workCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        Job* job = queue_.front();
        if (job->next.load(std::memory_order_relaxed) >= job->n) {
            queue_.pop_front(); // fully handed out; its owner waits for the stragglers
            continue;
        }
        ++job->active;
        lock.unlock();
        runIndices(*job);
        lock.lock();
        --job->active;
        doneCv_.notify_all();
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
    }
    workCv_.notify_all();
    runIndices(job);
    std::unique_lock lock(mutex_);
    doneCv_.wait(lock, [&] { return job.active == 0 && job.done.load(std::memory_order_acquire) == n; });
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (*it == &job) {
            queue_.erase(it);
            break;
        }
    }
}

} // namespace tolvaro::whisper
