#pragma once

// A shared handle on a POSIX thread started at construction. Dropping the last handle
// frees the record only: the thread is neither joined nor cancelled and runs on.
//
// The handles of one thread share their record through ptr, which takes no lock: their
// owner serialises copies, releases, join() and cancel(). Results of the POSIX calls are
// not examined; only a refused start shows, in started().
//
// REQUIRES: join() only on a thread started without detach, and cancel() on a detached
// thread only while it surely still runs: nothing records that a detached thread has
// ended, and its identifier may then name another thread.

#include <pthread.h>

#include "lar/ptr.h"

namespace lar {

struct _thread {
    pthread_t id{};
    bool running = false;
};

class Thread : public ptr<_thread> {
public:
    using routine_type = void* (*)(void*);

    Thread() = default;
    explicit Thread(_thread* record) : ptr<_thread>(record) {}
    // Starts routine(argument); detaches the thread when asked. When the system refuses the
    // thread, started() is false and the routine never runs: the caller still owns argument.
    Thread(routine_type routine, void* argument, bool detach);

    bool started() const { return !is_null() && (*this)->running; }
    int join();
    void cancel();
};

}  // namespace lar
