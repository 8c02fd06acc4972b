#include <pthread.h>

#include <cstddef>

#include "app/mervale.h"

namespace {

// Every request runs on a thread of its own, up to 50 at once. Their work is shallow (an
// SMTP dialogue and two or three SQLite statements), so a small stack is plenty, and it
// lets the C library keep the stacks of ended threads for the next ones instead of mapping
// and unmapping 8 MB for each request.
constexpr std::size_t request_stack_size = 512 * 1024;

void use_small_thread_stacks() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, request_stack_size) == 0)
        pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}

}  // namespace

int main(int argc, char** argv) {
    use_small_thread_stacks();
    Mervale application;
    return application.run(argc, argv);
}
