#include "platform/whisper/ThreadPool.h"


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sched.h>
#include <unistd.h>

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

// The processors this process may run on.
std::vector<int> allowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                cpus.push_back(c);
    }
    if (cpus.empty())
        for (unsigned c = 0; c < std::max(1u, std::thread::hardware_concurrency()); ++c)
            cpus.push_back(static_cast<int>(c));
    return cpus;
}

// What /proc/stat tells of the processors: the seconds the given ones have spent busy since
// boot (negative when it cannot be read), and the threads runnable on the whole machine right
// now (negative when unknown).
struct CpuTimes {
    double busySeconds = -1;
    int runnable = -1;
};

CpuTimes readCpuTimes(const std::vector<int>& cpus)
{
    CpuTimes times;
    FILE* f = std::fopen("/proc/stat", "re");
    if (!f)
        return times;
    static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    char line[512];
    unsigned long long busy = 0;
    bool any = false;
    while (std::fgets(line, sizeof line, f)) {
        int running = 0;
        if (std::sscanf(line, "procs_running %d", &running) == 1) {
            times.runnable = running;
            continue;
        }
        int cpu;
        unsigned long long user, nice, system, idle, iowait, irq, softirq, steal = 0;
        if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9')
            continue;
        if (std::sscanf(line + 3, "%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system,
                &idle, &iowait, &irq, &softirq, &steal)
            < 8)
            continue;
        if (!std::binary_search(cpus.begin(), cpus.end(), cpu))
            continue;
        // Time the hypervisor gave to others is time we cannot have either.
        busy += user + nice + system + irq + softirq + steal;
        any = true;
    }
    std::fclose(f);
    if (any && tick > 0)
        times.busySeconds = static_cast<double>(busy) / tick;
    return times;
}

double ownSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

thread_local const std::stop_token* currentStop = nullptr;

} // namespace

int defaultThreadCount()
{
    return std::clamp(static_cast<int>(allowedCpus().size()), 1, 8);
}

struct ThreadPool::Job {
    const std::function<void(int)>* fn;
    int n;
    const std::stop_token* stop; // the poster's, if any
    std::atomic<int> next { 0 };
    std::atomic<int> done { 0 };
    std::atomic<bool> skip { false }; // stopped or failed: the remaining indices do nothing
    std::atomic<bool> failed { false };
    std::exception_ptr error; // the first exception, written by whoever set failed
};

ThreadPool::Stop::Stop(std::stop_token token)
    : token_(std::move(token))
    , previous_(currentStop)
{
    currentStop = &token_;
}

ThreadPool::Stop::~Stop()
{
    currentStop = previous_;
}

bool ThreadPool::stopRequested()
{
    return currentStop && currentStop->stop_requested();
}

double ThreadPool::othersLoad(double othersBusy, double othersRunnable, int cores, int onlineCpus)
{
    // The machine-wide queue, in the share of it that falls on our cores.
    const double queued = othersRunnable * cores / std::max(cores, onlineCpus);
    return std::max(othersBusy, queued);
}

int ThreadPool::helpersFor(int workers, int cores, double othersBusy, int callers)
{
    const long free = std::lround(std::max(0.0, cores - othersBusy));
    return static_cast<int>(std::clamp<long>(free - std::max(1, callers), 0, workers));
}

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
    cpus_ = allowedCpus();
    cores_ = static_cast<int>(cpus_.size());
    onlineCpus_ = std::max(cores_, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    helpers_ = std::max(0, threads - 1);
    try {
        for (int i = 1; i < threads; ++i)
            workers_.emplace_back([this, i] { workerLoop(i); });
    } catch (...) { // no thread could be started: end those that were, then report it
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        workCv_.notify_all();
        parkCv_.notify_all();
        for (auto& t : workers_)
            t.join();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    parkCv_.notify_all();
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
        if (!job.skip.load(std::memory_order_relaxed)) {
            if (job.stop && job.stop->stop_requested()) {
                job.skip = true;
            } else {
                try {
                    (*job.fn)(i);
                } catch (...) {
                    if (!job.failed.exchange(true))
                        job.error = std::current_exception();
                    job.skip = true;
                }
            }
        }
        job.done.fetch_add(1);
        ran = true;
    }
}

void ThreadPool::sampleLoad()
{
    const auto now = std::chrono::steady_clock::now();
    const int64_t nowNs = now.time_since_epoch().count();
    if (nowNs < nextSampleNs_.load(std::memory_order_relaxed))
        return;
    std::unique_lock lock(sampleMutex_, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    nextSampleNs_ = nowNs + std::chrono::nanoseconds(std::chrono::milliseconds(200)).count();
    const CpuTimes times = readCpuTimes(cpus_);
    const LoadSample sample { now, times.busySeconds, ownSeconds() };
    const LoadSample last = lastSample_;
    lastSample_ = sample;
    // Threads of others waiting for a core now: the runnable ones less ours (the callers and the
    // helpers, which spin between the jobs of a decoding step), smoothed over a few samples.
    if (times.runnable >= 0) {
        const int ours = callers_.load() + helpers_.load();
        const double runnable = std::max(0, times.runnable - ours);
        othersRunnable_ = othersRunnable_ < 0 ? runnable : 0.5 * (othersRunnable_ + runnable);
    }
    const double wall = std::chrono::duration<double>(sample.when - last.when).count();
    if (sample.busySeconds < 0 || last.busySeconds < 0 || wall <= 0.05)
        return;
    const double busy
        = std::max(0.0, (sample.busySeconds - last.busySeconds) - (sample.ownSeconds - last.ownSeconds))
        / wall;
    const double others = othersLoad(busy, std::max(0.0, othersRunnable_), cores_, onlineCpus_);
    const int helpers = helpersFor(static_cast<int>(workers_.size()), cores_, others, callers_.load());
    if (helpers_.exchange(helpers) < helpers) {
        std::lock_guard wake(mutex_);
        parkCv_.notify_all();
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

void ThreadPool::workerLoop(int index)
{
    // Workers past the number allowed to help sleep until there are cores for them again.
    auto allowed = [&] { return index <= helpers_.load(std::memory_order_relaxed); };
    while (!stopping_.load(std::memory_order_relaxed)) {
        if (allowed() && runPosted())
            continue;
        if (allowed()
            && spinUntil([&] { return anyJob() || stopping_.load(std::memory_order_relaxed) || !allowed(); })
            && allowed())
            continue;
        std::unique_lock lock(mutex_);
        if (!allowed()) {
            // Parked apart from the helpers: a job wakes only those allowed to take part, never a
            // thread that would run on a core another program keeps busy just to sleep again.
            parkCv_.wait(lock, [&] { return stopping_.load() || allowed(); });
            continue;
        }
        sleepers_.fetch_add(1);
        workCv_.wait(lock, [&] { return stopping_.load() || !allowed() || anyJob(); });
        sleepers_.fetch_sub(1);
    }
}

void ThreadPool::parallelFor(int n, const std::function<void(int)>& fn)
{
    if (n <= 0)
        return;
    callers_.fetch_add(1, std::memory_order_relaxed);
    struct Leave {
        std::atomic<int>& callers;
        ~Leave() { callers.fetch_sub(1, std::memory_order_relaxed); }
    } leave { callers_ };
    if (!workers_.empty())
        sampleLoad();
    Slot* slot = nullptr;
    if (n > 1 && helpers_.load(std::memory_order_relaxed) > 0) {
        for (Slot& s : slots_) {
            bool free = false;
            if (s.owned.compare_exchange_strong(free, true)) {
                slot = &s;
                break;
            }
        }
    }
    if (!slot) { // nothing to share, or every slot taken by other callers: run it here
        for (int i = 0; i < n && !stopRequested(); ++i)
            fn(i);
        return;
    }
    Job job;
    job.fn = &fn;
    job.n = n;
    job.stop = currentStop;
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
    if (job.error)
        std::rethrow_exception(job.error);
}

} // namespace tolvaro::whisper
