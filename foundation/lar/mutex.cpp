/*
 * Implements recursive pthread mutexes. SimpleMutex owns its mutex inline, while Mutex borrows a
 * heap-allocated one from a process-wide pool guarded by a SimpleMutex and hands it back on
 * destruction. An exit handler frees the idle mutexes and closes the pool, so Mutex objects
 * destroyed later free their own. ScopedLock records whether it holds its mutex, which makes
 * lock() and unlock() no-ops when repeated.
 */
#include "lar/mutex.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "lar/condition.h"

namespace lar {

MutexInterface::~MutexInterface() = default;

bool MutexInterface::lock_within(std::chrono::milliseconds limit) {
    using steady = std::chrono::steady_clock;
    // pthread_mutex_timedlock waits until a time of the wall clock: wait in slices of at
    // most one second, each until a wall-clock time taken afresh, until the steady
    // deadline has passed.
    constexpr std::chrono::milliseconds slice(1000);
    // The deadline is fixed once on the steady clock, so wall-clock steps cannot extend the total
    // limit beyond one slice.
    const steady::time_point deadline = steady::now() + limit;
    for (;;) {
        if (pthread_mutex_trylock(handle) == 0) return true;
        // Rounding up keeps a few microseconds that are left from being read as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        if (left <= std::chrono::milliseconds::zero()) return false;
        // A limit of 2500 ms waits in slices of about 1000, 1000 and 500 ms.
        const timespec until = deadline_after(CLOCK_REALTIME, static_cast<int>(std::min(left, slice).count()));
        const int result = pthread_mutex_timedlock(handle, &until);
        if (result == 0) return true;
        // Any error other than a timeout ends the attempt unlocked.
        if (result != ETIMEDOUT) return false;
    }
}

void init_recursive_mutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

SimpleMutex::SimpleMutex() {
    init_recursive_mutex(&own);
    handle = &own;
}

SimpleMutex::~SimpleMutex() { pthread_mutex_destroy(&own); }

namespace {

// The pool outlives every namespace-scope Mutex: it is never destroyed, only emptied at
// exit, and "closed" tells Mutex objects destroyed after that to release their own mutex.
struct Pool {
    SimpleMutex lock;
    std::deque<pthread_mutex_t*> idle;
    bool closed = false;
};

Pool& pool() {
    // The lambda runs once under C++'s thread-safe static initialisation, so the exit handler is
    // registered exactly once. The Pool is never deleted.
    static Pool* const instance = [] {
        auto* created = new Pool;
        std::atexit(destroy_mutex_pool);
        return created;
    }();
    return *instance;
}

void free_mutex(pthread_mutex_t* mutex) {
    pthread_mutex_destroy(mutex);
    delete mutex;
}

}  // namespace

std::deque<pthread_mutex_t*>& mutex_pool() { return pool().idle; }
SimpleMutex& mutex_pool_lock() { return pool().lock; }

void destroy_mutex_pool() {
    Pool& p = pool();
    ScopedLock guard(&p.lock);
    // This runs under the pool lock, so it cannot race a Mutex being constructed or destroyed.
    for (pthread_mutex_t* mutex : p.idle) free_mutex(mutex);
    p.idle.clear();
    p.idle.shrink_to_fit();
    p.closed = true;
}

Mutex::Mutex() {
    Pool& p = pool();
    ScopedLock guard(&p.lock);
    if (!p.closed && !p.idle.empty()) {
        // The destructor pushes to the back and this pops from the front, so the mutex returned
        // longest ago is reused first.
        handle = p.idle.front();
        p.idle.pop_front();
    } else {
        handle = new pthread_mutex_t;
        init_recursive_mutex(handle);
    }
}

Mutex::~Mutex() {
    Pool& p = pool();
    ScopedLock guard(&p.lock);
    // Once the pool is closed nothing would free a pooled mutex any more, so it is destroyed here.
    if (p.closed)
        free_mutex(handle);
    else
        p.idle.push_back(handle);
}

// With lock_now false the guard starts without the lock, and its destructor then releases nothing.
ScopedLock::ScopedLock(MutexInterface* mutex, bool lock_now) : mutex(mutex) {
    if (lock_now) lock();
}

ScopedLock::~ScopedLock() { unlock(); }

void ScopedLock::lock() {
    if (locked) return;
    mutex->lock();
    locked = true;
}

bool ScopedLock::lock_within(std::chrono::milliseconds limit) {
    // A guard that already holds the lock does not lock the mutex a second time, so one unlock()
    // always balances it.
    if (!locked) locked = mutex->lock_within(limit);
    return locked;
}

void ScopedLock::unlock() {
    if (!locked) return;
    mutex->unlock();
    locked = false;
}

}  // namespace lar
