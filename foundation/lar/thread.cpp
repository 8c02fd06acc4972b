#include "lar/thread.h"

namespace lar {

// The record is allocated even when pthread_create fails, so the handle is not null; only running
// shows that the thread started.
Thread::Thread(routine_type routine, void* argument, bool detach) : ptr<_thread>(new _thread) {
    _thread& record = **this;
    if (pthread_create(&record.id, nullptr, routine, argument) != 0) return;
    // running stays true after the thread is detached.
    if (detach) pthread_detach(record.id);
    record.running = true;
}

int Thread::join() {
    if (is_null() || !(*this)->running) return 0;
    pthread_join((*this)->id, nullptr);
    (*this)->running = false;
    return 0;
}

void Thread::cancel() {
    // running is cleared at once; nothing waits for the cancelled thread to end.
    if (is_null() || !(*this)->running) return;
    pthread_cancel((*this)->id);
    (*this)->running = false;
}

}  // namespace lar
