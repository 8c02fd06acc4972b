#pragma once

// Recursive mutexes, the process-wide pool that lends POSIX mutexes to lar::Mutex, and a
// guard that holds a lock for a scope. Every mutex here is recursive: the thread that
// holds one may lock it again, and unlocks it as often as it locked it.
//
// A ScopedLock keeps a pointer to its mutex, which must outlive it, and belongs to the
// thread that made it. Mutex objects may be made and destroyed while any other lock is
// held: the pool lock they take is a leaf.

#include <pthread.h>

#include <chrono>
#include <deque>

#include "lar/noncopyable.h"

namespace lar {

// A recursive POSIX mutex, locked and unlocked by its owner. Results of the POSIX calls
// are not examined: a mutex of this library cannot fail short of memory corruption.
class MutexInterface : noncopyable {
public:
    virtual ~MutexInterface() = 0;

    void lock() { pthread_mutex_lock(handle); }
    // Locks, waiting at most about limit for another thread to let go of the mutex. The
    // limit is kept on the steady clock; the wait itself runs in short slices on the wall
    // clock, so a step of the wall clock can stretch one slice by that step. True when
    // locked; false, and not locked, when the limit ran out.
    bool lock_within(std::chrono::milliseconds limit);
    void unlock() { pthread_mutex_unlock(handle); }
    // The POSIX mutex, for waiting on a condition variable with it.
    pthread_mutex_t* native_handle() const { return handle; }

protected:
    pthread_mutex_t* handle = nullptr;
};

// Initialises *mutex as a recursive mutex.
void init_recursive_mutex(pthread_mutex_t* mutex);

// A recursive mutex that owns its POSIX mutex for its whole life.
class SimpleMutex : public MutexInterface {
public:
    SimpleMutex();
    ~SimpleMutex() override;

private:
    pthread_mutex_t own;
};

// A recursive mutex that borrows its POSIX mutex from a process-wide pool (the one given
// back longest ago first) and returns it when destroyed, so that objects embedding a lock
// are cheap to create. It must be unlocked when destroyed.
class Mutex : public MutexInterface {
public:
    Mutex();
    ~Mutex() override;
};

// The pool of idle recursive mutexes and the lock that guards it. The pool lock is a leaf:
// nothing else is locked while it is held. Both live until the process ends.
std::deque<pthread_mutex_t*>& mutex_pool();
SimpleMutex& mutex_pool_lock();

// Destroys every pooled mutex; registered for program exit by the first use of the pool.
// A Mutex destroyed after this destroys its own POSIX mutex instead of pooling it.
void destroy_mutex_pool();

// Holds a lock for the life of a scope, or until unlock() is called.
class ScopedLock : noncopyable {
public:
    explicit ScopedLock(MutexInterface* mutex, bool lock_now = true);
    explicit ScopedLock(MutexInterface& mutex) : ScopedLock(&mutex, true) {}
    ~ScopedLock();

    void lock();
    // As MutexInterface::lock_within; true when the guard holds the lock (also when it
    // already did).
    bool lock_within(std::chrono::milliseconds limit);
    void unlock();
    bool held() const { return locked; }

private:
    MutexInterface* mutex;
    bool locked = false;
};

}  // namespace lar
