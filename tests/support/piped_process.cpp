/*
 * Starts a built program as a child with pipes on its standard input and output, and on standard
 * error when asked. Without bind mounts posix_spawn does the start; with them, fork, a private
 * mount namespace, the mounts and execve do it, and a report pipe tells the parent which step
 * failed. Output is read into a buffer that fill() extends and read_line() cuts at each LF. Exit
 * statuses are cached by try_reap() and wait_exit(). The destructor closes the pipes, waits
 * end_wait and kills only a child that has not ended by then.
 */
#include "piped_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

// The test's own environment, copied into each child's environment ahead of extra_environment.
extern char** environ;

namespace test_support {

// Clamped at 0 because poll treats a negative timeout as no limit: a passed deadline must return
// at once, not wait forever. 1.9 ms left truncates to 1.
int milliseconds_left(PipedProcess::clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PipedProcess::clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

namespace {

// The pipes of one child: [0] the end that reads, [1] the end that writes. Closes what has
// not been handed on.
struct Pipe {
    // -1 marks an end already handed on, so the destructor skips it.
    int ends[2] = {-1, -1};
    Pipe() {
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        for (int end : ends)
            if (end >= 0) close(end);
    }
    // Hands over ownership of one end; the -1 left behind keeps the destructor from closing it.
    int release(int which) {
        const int end = ends[which];
        ends[which] = -1;
        return end;
    }
};

// The pointers point into texts, so texts must outlive them and must not change size. The trailing
// null ends the list, as execve and posix_spawn need.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The descriptors the child gets as its standard input, output and error (-1: its own).
struct standard_descriptors {
    int input;
    int output;
    int errors;
};

// A step of the child's start that failed, with its errno, told through the report pipe.
struct child_failure {
    int step;
    int error;
};
// Indexed by child_step, so both must list the steps in the same order.
constexpr const char* child_steps[] = {"dup2",       "chdir", "unshare(CLONE_NEWNS)", "making the mounts private",
                                       "bind mount", "execve"};
enum child_step { step_dup2, step_chdir, step_unshare, step_private, step_bind, step_exec };

// In the forked child, where a process with threads may call only async-signal-safe functions.
[[noreturn]] void fail_in_child(int report, child_step step) {
    // errno is copied before write can change it. The struct is far smaller than PIPE_BUF, so it
    // reaches the pipe whole.
    const child_failure failure{step, errno};
    (void)!::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// A negative fd leaves the child the descriptor it inherited. The pipes are O_CLOEXEC, and dup2
// onto its own number would leave that flag set, so that case clears it instead.
void give_in_child(int report, int fd, int target) {
    if (fd < 0) return;
    // A descriptor that already has the number keeps it, and is kept across exec.
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) != target)
        fail_in_child(report, step_dup2);
}

// Starts program as posix_spawn would, in a mount namespace of its own with the bind mounts
// made: fork, then only system calls until execve. Everything it needs is made before the
// fork. Throws std::runtime_error naming the step that failed.
pid_t spawn_with_mounts(const std::string& program, char* const* argv, char* const* envp,
                        const standard_descriptors& fds, const std::string& directory,
                        const std::vector<BindMount>& mounts) {
    // Closed by the child's execve: nothing read means it started.
    Pipe report;
    // After the fork the child calls only system calls: the parent may have threads, and locks
    // they held are copied held.
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("cannot start " + program + ": fork failed");
    if (child == 0) {
        give_in_child(report.ends[1], fds.input, STDIN_FILENO);
        give_in_child(report.ends[1], fds.output, STDOUT_FILENO);
        give_in_child(report.ends[1], fds.errors, STDERR_FILENO);
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) fail_in_child(report.ends[1], step_chdir);
        if (::unshare(CLONE_NEWNS) != 0) fail_in_child(report.ends[1], step_unshare);
        // Else the bind mounts would reach the machine's own mount namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail_in_child(report.ends[1], step_private);
        for (const BindMount& mount : mounts)
            if (::mount(mount.file.c_str(), mount.over.c_str(), nullptr, MS_BIND, nullptr) != 0)
                fail_in_child(report.ends[1], step_bind);
        ::execve(program.c_str(), argv, envp);
        fail_in_child(report.ends[1], step_exec);
    }
    ::close(report.release(1));
    // The parent closed its own write end above; without that this read could not see end of file
    // and would block after a successful exec.
    child_failure failure{};
    ssize_t got = 0;
    do got = ::read(report.ends[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    // Zero bytes: execve closed the child's O_CLOEXEC write end, so the program is running.
    if (got == 0) return child;
    // The failed child is reaped first, so no zombie is left behind the exception.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A short read or an out-of-range step gets the plain message, so child_steps is never indexed
    // out of bounds.
    if (got != static_cast<ssize_t>(sizeof failure) || failure.step < 0 || failure.step > step_exec)
        throw std::runtime_error("cannot start " + program);
    throw std::runtime_error("cannot start " + program + ": " + child_steps[failure.step] + ": " +
                             std::strerror(failure.error));
}

}  // namespace

// The static is initialised once, even with threads, so the probe runs at most once per test
// program.
const std::string& private_mounts_unavailable() {
    // A file laid over itself: nothing changes for the probe but where it looks.
    static const std::string why = [] {
        try {
            ProcessOptions options;
            options.bind_mounts = {{"/etc/resolv.conf", "/etc/resolv.conf"}};
            // The probe's destructor waits for /bin/true and reaps it.
            PipedProcess probe("/bin/true", {}, options);
            return std::string();
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
    }();
    return why;
}

PipedProcess::PipedProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ProcessOptions& options)
    : end_wait(options.end_wait) {
    // A child that ends early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    // All three pipes are O_CLOEXEC, so the child keeps only the ends duplicated onto 0, 1 and 2.
    Pipe to_child, from_child;
    std::optional<Pipe> error_pipe;
    if (options.capture_errors) error_pipe.emplace();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child.ends[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child.ends[1], STDOUT_FILENO);
    if (error_pipe) posix_spawn_file_actions_adddup2(&actions, error_pipe->ends[1], STDERR_FILENO);
    if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());

    // argv[0] is options.name when set, else the program path.
    std::vector<std::string> argument_texts{options.name.empty() ? program : options.name};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointers_to(argument_texts);

    std::vector<std::string> environment_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) environment_texts.emplace_back(*entry);
    environment_texts.insert(environment_texts.end(), options.extra_environment.begin(),
                             options.extra_environment.end());
    std::vector<char*> envp = pointers_to(environment_texts);

    // The mount path does not use the file actions; it passes the descriptors to spawn_with_mounts
    // directly.
    if (!options.bind_mounts.empty()) {
        posix_spawn_file_actions_destroy(&actions);
        const standard_descriptors fds{to_child.ends[0], from_child.ends[1], error_pipe ? error_pipe->ends[1] : -1};
        child = spawn_with_mounts(program, argv.data(), envp.data(), fds, options.directory, options.bind_mounts);
    } else {
        // posix_spawn returns an error number rather than setting errno.
        const int failed = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            child = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    // The ends given to the child close with the Pipes at return. The child then sees end of input
    // once close_input() runs, and output ends once the child exits.
    input = to_child.release(1);
    output = from_child.release(0);
    if (error_pipe) errors = error_pipe->release(0);
}

// Input is closed first, so a child reading its standard input sees its end and can exit during
// the wait.
PipedProcess::~PipedProcess() {
    close_input();
    if (output >= 0) close(output);
    if (child > 0 && !exit_status && !wait_exit(clock::now() + end_wait)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (errors >= 0) close(errors);
}

// EINTR is retried. A broken pipe gives -1 with EPIPE rather than a signal, because SIGPIPE is
// ignored.
bool PipedProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(input, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void PipedProcess::close_input() {
    if (input >= 0) close(input);
    input = -1;
}

// One read of at most 64 KiB per call. A read of 0 or an error marks the output as ended for good.
bool PipedProcess::fill(clock::time_point deadline) {
    if (output_ended) return false;
    pollfd ready{output, POLLIN, 0};
    if (poll(&ready, 1, milliseconds_left(deadline)) <= 0) return false;
    char chunk[65536];
    const ssize_t got = read(output, chunk, sizeof chunk);
    if (got <= 0) {
        output_ended = true;
        return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
    return true;
}

// Only the LF is removed; a CR before it stays. Buffered "a\nb" yields "a" and keeps "b", which
// take_pending() returns once no LF comes.
std::optional<std::string> PipedProcess::read_line(clock::time_point deadline) {
    for (;;) {
        const std::size_t lf = buffer.find('\n');
        if (lf != std::string::npos) {
            std::string line = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::string PipedProcess::take_pending() {
    std::string rest;
    rest.swap(buffer);
    return rest;
}

// The status is cached, since the pid cannot be waited for again once reaped. A child killed by
// SIGKILL (9) reports 137.
std::optional<int> PipedProcess::try_reap() {
    if (exit_status || child <= 0) return exit_status;
    int raw = 0;
    if (waitpid(child, &raw, WNOHANG) == child)
        exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return exit_status;
}

// Polls every 5 ms; a deadline already past still gets one reap attempt.
std::optional<int> PipedProcess::wait_exit(clock::time_point deadline) {
    for (;;) {
        if (try_reap()) return exit_status;
        if (clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Returns only after 2 s without data or at end of file, so a quiet, running child costs 2 s.
std::string PipedProcess::error_text() {
    std::string text;
    if (errors < 0) return text;
    char chunk[4096];
    for (;;) {
        pollfd ready{errors, POLLIN, 0};
        if (poll(&ready, 1, 2000) <= 0) break;
        const ssize_t got = read(errors, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace test_support
