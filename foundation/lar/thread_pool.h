#pragma once

// Detached worker threads that run one job (a function and its untyped argument) at a
// time. A job goes to the worker idle longest, or to a new worker when none is idle. A
// worker whose job ends while more than max_workers_kept workers exist ends; the others
// wait idle for the next job. stop_all() stops the pool for good.
//
// Ownership: a Worker is shared between its thread and every WorkerHandle that run()
// gave out; it is freed with the last of them, so a handle stays valid even after its
// worker thread has ended. The pool's own state (idle queue, counts, stop flag) is guarded
// by pool_mutex() and lives until the process ends.
//
// run() holds the pool lock until the chosen worker has taken its job, so calls of run()
// are served one at a time. Nothing waits for the worker threads to end, not even
// stop_all(): whatever a job uses must outlive it, or its owner waits with Worker::wait.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lar/condition.h"
#include "lar/mutex.h"
#include "lar/noncopyable.h"
#include "lar/thread.h"

namespace lar {

class ThreadPool {
public:
    // The job's result is not used.
    using job_function = void* (*)(void*);
    static constexpr std::uint64_t max_workers_kept = 50;

    class Worker : noncopyable {
    public:
        ~Worker();

        // Waits until the job the worker had when called has finished; at once when it has
        // none. Never confused by the wake-up of the worker's next job.
        void wait();
        // The same, waiting at most milliseconds: 1 when the job has finished (or there was
        // none), 0 when the time ran out.
        int wait_for(int milliseconds);
        // Retires the worker: an idle worker leaves the idle queue and ends at once, a busy
        // one finishes its job undisturbed and then ends. The thread is never cancelled, so
        // a job is never cut off inside a lock or an allocation. The handle stays usable.
        void destroy();

    private:
        friend class ThreadPool;
        Worker();

        // Guarded by mutex.
        void* arg = nullptr;
        job_function job = nullptr;
        std::uint64_t jobs_given = 0;
        std::uint64_t jobs_done = 0;
        pthread_cond_t job_finished;  // broadcast with mutex when jobs_done grows

        Thread thread;    // written once by run() under the pool lock; never used after
        Condition event;  // wakes the idle worker for a job or for its end; only it waits
        Mutex mutex;

        bool retired = false;  // guarded by the pool lock
    };
    using WorkerHandle = std::shared_ptr<Worker>;

    // Hands the job to a worker and returns once the worker has taken it. An empty handle
    // when the pool is stopped or no thread can be started: the job does not run and the
    // caller keeps the argument.
    static WorkerHandle run(job_function job, void* arg);
    // Stops the pool for good: idle workers end now, busy ones after their job, and every
    // later run() is refused at once.
    static void stop_all();

    static std::uint64_t worker_count();  // worker threads that have not ended
    static std::size_t idle_count();      // workers waiting for a job

    // The pool lock (taken before any Worker's mutex) and the event on which run() waits
    // for the chosen worker to take its job. Both live until the process ends.
    static Mutex& pool_mutex();
    static Condition& pool_condition();

private:
    static void* worker_main(void* arg);
};

}  // namespace lar
