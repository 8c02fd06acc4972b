#pragma once

// A built program run as a child process with pipes on its standard input and output (and,
// when asked, its standard error), the way the mail server runs a helper. Every wait is
// bounded; the destructor ends a child that is still running (by its process id) and reaps it.
// The child may see files of the test's in place of system files, in a mount namespace of its
// own (a resolv.conf naming a scripted name server, say).

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A file the child sees at the path over instead of what is there (a bind mount).
struct BindMount {
    std::string file;
    std::string over;
};

struct ProcessOptions {
    std::string name;                            // argv[0]; the program's path when empty
    std::string directory;                       // working directory; the test's own when empty
    std::vector<std::string> extra_environment;  // "NAME=value" added to the test's environment
    bool capture_errors = false;                 // standard error to a pipe (else the test's own)
    std::chrono::milliseconds end_wait{2000};    // how long the destructor waits before SIGKILL
    // Files laid over system files for the child alone: it runs in a mount namespace of its
    // own, whose mounts nothing else on the machine sees. Needs the right to mount (root's
    // CAP_SYS_ADMIN): private_mounts_unavailable() tells beforehand.
    std::vector<BindMount> bind_mounts;
};

// Why a child cannot be given bind_mounts here (say, no right to mount); "" when it can.
// Found out once, by a child that makes a mount namespace of its own.
const std::string& private_mounts_unavailable();

class PipedProcess {
public:
    using clock = std::chrono::steady_clock;

    // Throws std::runtime_error when the program cannot be started.
    PipedProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const ProcessOptions& options = {});
    // Closes both pipes, waits up to end_wait for the end, then kills the child and reaps it.
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    pid_t pid() const { return child; }
    // The pipes, for drivers that do their own reading and writing; owned by this object.
    int input_fd() const { return input; }
    int output_fd() const { return output; }

    // Writes all the bytes to the child's standard input (false when the pipe broke).
    bool write(const std::string& bytes);
    void close_input();

    // The next output line without its LF; nothing at the end of output or at the deadline.
    std::optional<std::string> read_line(clock::time_point deadline);
    // Reads what output arrives before the deadline into the pending text; false at the end
    // of output or at the deadline.
    bool fill(clock::time_point deadline);
    // Output read but not yet returned as a line.
    const std::string& pending() const { return buffer; }
    std::string take_pending();
    // Whether the end of output was seen.
    bool ended() const { return output_ended; }

    // The exit status (or 128 + the signal number) once the child has ended and was reaped.
    std::optional<int> status() const { return exit_status; }
    // Reaps the child if it has ended, without waiting.
    std::optional<int> try_reap();
    // Waits up to the deadline for the child to end.
    std::optional<int> wait_exit(clock::time_point deadline);
    // What the child wrote to standard error, read until it stays quiet for a moment (with
    // capture_errors only; "" otherwise).
    std::string error_text();

private:
    pid_t child = -1;
    int input = -1;   // our end of the child's standard input
    int output = -1;  // our end of the child's standard output
    int errors = -1;  // our end of the child's standard error, with capture_errors
    std::string buffer;
    bool output_ended = false;
    std::optional<int> exit_status;
    std::chrono::milliseconds end_wait;
};

// Milliseconds from now to the deadline, 0 when it has passed (for poll).
int milliseconds_left(PipedProcess::clock::time_point deadline);

}  // namespace test_support
