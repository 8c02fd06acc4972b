#pragma once

// An auto-reset event: signal() sets a flag and wakes at most one waiter; the waiter that
// sees the flag clears it. A signal given while nobody waits stays set until the next
// wait, and several signals before one wait are consumed by that one wait. The object's
// own mutex guards the flag and is held only inside these operations. Timed waits run on
// the monotonic clock, so changes of the wall clock neither shorten nor stretch them.
//
// A Condition is destroyed only once no thread waits on it. Nothing here reports a
// failure of a POSIX call.
//
// Also here: deadlines for the POSIX timed waits, and the monotonic-clock helpers for a
// POSIX condition variable of one's own, which its caller owns and destroys
// (pthread_cond_destroy).

#include <pthread.h>
#include <time.h>

#include "lar/mutex.h"
#include "lar/noncopyable.h"

namespace lar {

class Condition : noncopyable {
public:
    Condition();
    ~Condition();

    void signal();
    void wait();
    // 1 when the event was signalled (and is now cleared), 0 when milliseconds (not
    // negative) ran out first; a failed wait counts as the time running out.
    int timed_wait(int milliseconds);
    void reset();

private:
    pthread_cond_t cond;
    Mutex mutex;
    bool signaled = false;
};

// Initialises *cond with the monotonic clock for its timed waits.
void init_monotonic_condition(pthread_cond_t* cond);

// The instant milliseconds from now on clock (a negative count is taken as 0), for the
// POSIX timed waits.
timespec deadline_after(clockid_t clock, int milliseconds);

// The monotonic-clock instant milliseconds from now, for pthread_cond_timedwait on a
// condition made by init_monotonic_condition.
inline timespec monotonic_deadline(int milliseconds) { return deadline_after(CLOCK_MONOTONIC, milliseconds); }

}  // namespace lar
