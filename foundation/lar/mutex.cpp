#include "lar/mutex.h"

#include <cstdlib>

namespace lar {

MutexInterface::~MutexInterface() = default;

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
    for (pthread_mutex_t* mutex : p.idle) free_mutex(mutex);
    p.idle.clear();
    p.idle.shrink_to_fit();
    p.closed = true;
}

Mutex::Mutex() {
    Pool& p = pool();
    ScopedLock guard(&p.lock);
    if (!p.closed && !p.idle.empty()) {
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
    if (p.closed)
        free_mutex(handle);
    else
        p.idle.push_back(handle);
}

ScopedLock::ScopedLock(MutexInterface* mutex, bool lock_now) : mutex(mutex) {
    if (lock_now) lock();
}

ScopedLock::~ScopedLock() { unlock(); }

void ScopedLock::lock() {
    if (locked) return;
    mutex->lock();
    locked = true;
}

void ScopedLock::unlock() {
    if (!locked) return;
    mutex->unlock();
    locked = false;
}

}  // namespace lar
