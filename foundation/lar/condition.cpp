/*
 * Implements the auto-reset event on a condition variable bound to the monotonic clock, and the
 * deadline arithmetic for timed waits. Each event operation takes the object's own mutex before it
 * reads or writes the flag.
 */
#include "lar/condition.h"

#include <cerrno>

namespace lar {

void init_monotonic_condition(pthread_cond_t* cond) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attributes);
    // The attributes are needed only while initialising, so they are released at once.
    pthread_condattr_destroy(&attributes);
}

timespec deadline_after(clockid_t clock, int milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    timespec deadline{};
    clock_gettime(clock, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    // Nanoseconds can pass one second and must carry: 700000000 ns now plus 1500 ms gives +1 s and
    // 1200000000 ns, which carries to +2 s and 200000000 ns.
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    return deadline;
}

Condition::Condition() { init_monotonic_condition(&cond); }

Condition::~Condition() { pthread_cond_destroy(&cond); }

void Condition::signal() {
    ScopedLock guard(mutex);
    signaled = true;
    pthread_cond_signal(&cond);
}

void Condition::wait() {
    ScopedLock guard(mutex);
    while (!signaled) pthread_cond_wait(&cond, mutex.native_handle());
    signaled = false;
}

int Condition::timed_wait(int milliseconds) {
    // The deadline is taken before the lock, so time spent waiting for the mutex counts against
    // the timeout.
    const timespec deadline = monotonic_deadline(milliseconds);
    ScopedLock guard(mutex);
    while (!signaled) {
        const int result = pthread_cond_timedwait(&cond, mutex.native_handle(), &deadline);
        if (result != 0 && result != EINTR) break;
    }
    // The flag is checked once more, so a signal set just as the wait ended still counts.
    if (!signaled) return 0;
    signaled = false;
    return 1;
}

void Condition::reset() {
    ScopedLock guard(mutex);
    signaled = false;
}

}  // namespace lar
