/*
 * Keeps a queue of idle workers under one pool lock. run() hands a job to the front worker or to a
 * new detached thread. worker_main loops: it takes a job, runs it, counts it done and queues
 * itself again, until it is woken with no job or chooses to end. Lock order is the pool lock, then
 * a worker's mutex. A worker signals pool_condition() holding only its own mutex, so run() can
 * keep the pool lock while it waits.
 */
#include "lar/thread_pool.h"

#include <algorithm>
#include <cerrno>
#include <deque>

namespace lar {

namespace {

// Guarded by the pool lock. Never destroyed: detached workers may still touch it while
// the process ends.
struct PoolState {
    std::deque<ThreadPool::WorkerHandle> idle_workers;  // longest idle first
    std::uint64_t worker_total = 0;
    bool stopping = false;
};

PoolState& pool() {
    static PoolState* const state = new PoolState;
    return *state;
}

}  // namespace

ThreadPool::Worker::Worker() { init_monotonic_condition(&job_finished); }

ThreadPool::Worker::~Worker() { pthread_cond_destroy(&job_finished); }

void ThreadPool::Worker::wait() {
    ScopedLock guard(mutex);
    // The snapshot of jobs_given limits the wait to jobs given so far; a job given later does not
    // extend it.
    const std::uint64_t target = jobs_given;
    while (jobs_done < target) pthread_cond_wait(&job_finished, mutex.native_handle());
}

int ThreadPool::Worker::wait_for(int milliseconds) {
    // The deadline is fixed before the lock is taken, so time spent waiting for the lock counts
    // against the limit.
    const timespec deadline = monotonic_deadline(milliseconds);
    ScopedLock guard(mutex);
    const std::uint64_t target = jobs_given;
    while (jobs_done < target) {
        const int result = pthread_cond_timedwait(&job_finished, mutex.native_handle(), &deadline);
        // Any result other than success or EINTR ends the loop, a timeout included. The answer is
        // then read from jobs_done.
        if (result != 0 && result != EINTR) break;
    }
    return jobs_done < target ? 0 : 1;
}

void ThreadPool::Worker::destroy() {
    ScopedLock guard(pool_mutex());
    // Set under the pool lock. worker_main holds the same lock when it decides whether to queue
    // itself again, so a busy worker sees the flag after its job.
    retired = true;
    auto& idle = pool().idle_workers;
    const auto found = std::find_if(idle.begin(), idle.end(),
                                    [this](const WorkerHandle& w) { return w.get() == this; });
    if (found == idle.end()) return;  // busy (it ends after its job) or already ended
    idle.erase(found);
    event.signal();  // woken without a job, it ends
}

Mutex& ThreadPool::pool_mutex() {
    static Mutex* const mutex = new Mutex;
    return *mutex;
}

Condition& ThreadPool::pool_condition() {
    static Condition* const taken = new Condition;
    return *taken;
}

ThreadPool::WorkerHandle ThreadPool::run(job_function job, void* arg) {
    ScopedLock guard(pool_mutex());
    PoolState& state = pool();
    if (state.stopping) return {};

    WorkerHandle worker;
    const bool fresh = state.idle_workers.empty();
    if (fresh) {
        worker.reset(new Worker);
    } else {
        worker = state.idle_workers.front();
        state.idle_workers.pop_front();
    }
    {
        ScopedLock worker_guard(worker->mutex);
        worker->job = job;
        worker->arg = arg;
        // jobs_given grows before the worker can see the job, so a wait() on the returned handle
        // covers this job.
        ++worker->jobs_given;
    }
    if (fresh) {
        // The thread gets its own heap copy of the handle, which worker_main takes over. When the
        // start is refused, the copy is deleted here and the new Worker is freed with the local
        // handle.
        auto* thread_share = new WorkerHandle(worker);
        Thread thread(&ThreadPool::worker_main, thread_share, true);
        if (!thread.started()) {
            delete thread_share;
            return {};
        }
        ++state.worker_total;
        worker->thread = thread;
    } else {
        worker->event.signal();
    }
    // Still holding the pool lock, this waits for the worker's signal that it has copied its job;
    // that is why run() calls are served one at a time.
    pool_condition().wait();
    return worker;
}

void* ThreadPool::worker_main(void* arg) {
    WorkerHandle self;
    {
        std::unique_ptr<WorkerHandle> share(static_cast<WorkerHandle*>(arg));
        self = std::move(*share);
    }
    Worker& worker = *self;
    PoolState& state = pool();
    for (;;) {
        job_function job;
        void* job_arg;
        {
            ScopedLock guard(worker.mutex);
            job = worker.job;
            job_arg = worker.arg;
            // Signalled under the worker mutex, never under the pool lock, so the run() waiting
            // with the pool lock cannot block it.
            if (job != nullptr) pool_condition().signal();  // the job is taken
        }
        if (job == nullptr) {
            // Woken to end by stop_all() or destroy(): the pool no longer lists it.
            ScopedLock guard(pool_mutex());
            --state.worker_total;
            return nullptr;
        }

        job(job_arg);

        {
            ScopedLock guard(worker.mutex);
            // Clearing job means that a later wake-up with no job is read as an order to end.
            worker.job = nullptr;
            worker.arg = nullptr;
            ++worker.jobs_done;
            pthread_cond_broadcast(&worker.job_finished);
        }
        {
            ScopedLock guard(pool_mutex());
            // For example, with 51 workers existing, the one whose job ends here leaves and the
            // count drops to 50, the number kept.
            if (state.stopping || worker.retired || state.worker_total > max_workers_kept) {
                --state.worker_total;
                return nullptr;
            }
            // Queued at the back, so the front is always the worker idle longest.
            state.idle_workers.push_back(self);
        }
        worker.event.wait();
    }
}

void ThreadPool::stop_all() {
    ScopedLock guard(pool_mutex());
    PoolState& state = pool();
    state.stopping = true;
    while (!state.idle_workers.empty()) {
        // Each signalled worker wakes with no job and ends. Busy workers see stopping at their
        // check after their job.
        state.idle_workers.front()->event.signal();
        state.idle_workers.pop_front();
    }
}

std::uint64_t ThreadPool::worker_count() {
    ScopedLock guard(pool_mutex());
    return pool().worker_total;
}

std::size_t ThreadPool::idle_count() {
    ScopedLock guard(pool_mutex());
    return pool().idle_workers.size();
}

}  // namespace lar
