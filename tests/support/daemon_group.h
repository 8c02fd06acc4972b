#pragma once

// A server daemon a test starts, leading a process group of its own with every process it
// starts (a real Exim, a real Sendmail).

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// In the child of fork, before it execs the daemon: leads a process group of its own, so that
// the processes it starts end with it; reads null and writes out (both when open, 0 or more);
// keeps none of the test's other descriptors (its sockets and pipes stay with the test). Calls
// nothing but what the child of a process with threads may call.
inline void become_daemon(int null, int out) {
    setpgid(0, 0);
    if (null >= 0) dup2(null, STDIN_FILENO);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
    }
    close_range(3, ~0U, 0);
}

// True, with daemon set to -1, when the daemon (the group's leader; 0 or less: none) has ended
// and is reaped.
inline bool daemon_ended(pid_t& daemon) {
    if (daemon <= 0 || waitpid(daemon, nullptr, WNOHANG) != daemon) return false;
    daemon = -1;
    return true;
}

// Ends the daemon's group and reaps its leader; daemon becomes -1. The leader leads its group
// until it is reaped, so the group's id cannot have passed to anyone else when the signal goes
// out. The processes serving clients go with it: one whose client is still connected would
// otherwise go on until the client leaves.
inline void end_daemon_group(pid_t& daemon) {
    if (daemon <= 0) return;
    kill(-daemon, SIGKILL);
    waitpid(daemon, nullptr, 0);
    daemon = -1;
}

}  // namespace test_support
