/*
 * Starts a program with posix_spawn, its standard input and output joined to two pipes whose other
 * ends this object keeps. Output passes through one buffer, pending: fill adds whatever a single
 * read returns before a deadline, and read_line cuts complete lines from it. read_reply and
 * read_to_end are built on read_line. wait_exit reaps the child and caches its status; the
 * destructor checks that cache before waiting, and kills a child that has not ended within two
 * seconds.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test {

namespace {

using clock = std::chrono::steady_clock;

// Milliseconds left for poll, never negative. A negative poll timeout waits without limit, so a
// passed deadline gives 0, a check that does not wait.
int remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool is_log_line(const std::string& line) { return line.rfind("* ", 0) == 0; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extra_environment) {
    // A child that ends early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    // Close-on-exec keeps this process's ends out of the child. The ends duplicated onto the
    // child's standard input and output lose that flag in the duplication.
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);

    std::vector<std::string> argument_texts{program};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) environment_texts.emplace_back(*entry);
    environment_texts.insert(environment_texts.end(), extra_environment.begin(), extra_environment.end());
    std::vector<char*> envp;
    for (std::string& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    // posix_spawn returns an error number rather than -1, so any non-zero value means the child
    // did not start.
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Without closing the child's write end here, this process would still hold it, and a read
    // would never see end of output after the child exits.
    close(to_child[0]);
    close(from_child[1]);
    input = to_child[1];
    output = from_child[0];
    if (failed != 0) {
        pid = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

// Closing the input first lets a child that reads to end of input finish on its own. It gets two
// seconds before SIGKILL, and waitpid then reaps it.
ChildProcess::~ChildProcess() {
    close_input();
    if (output >= 0) close(output);
    if (pid > 0 && !status) {
        if (!wait_exit(milliseconds(2000))) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
}

// Writes may be partial, so the loop resumes where the last one stopped and retries an interrupted
// write. With SIGPIPE ignored, a child that has closed its input makes write fail, and the method
// returns false.
bool ChildProcess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(input, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void ChildProcess::close_input() {
    if (input >= 0) close(input);
    input = -1;
}

// Returns false on timeout, on a poll error and at end of output. The end is remembered, so later
// calls return at once without polling.
bool ChildProcess::fill(clock::time_point deadline) {
    if (output_ended) return false;
    pollfd ready{output, POLLIN, 0};
    const int polled = poll(&ready, 1, remaining_ms(deadline));
    if (polled <= 0) return false;
    char buffer[65536];
    const ssize_t got = read(output, buffer, sizeof buffer);
    if (got <= 0) {
        output_ended = true;
        return false;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// The deadline is fixed once, so it bounds the whole line however many reads it takes. Lines
// already buffered return without waiting.
std::optional<std::string> ChildProcess::read_line(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        const std::size_t lf = pending.find('\n');
        if (lf != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<std::string> ChildProcess::read_reply(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        // Skipped log lines use up the same deadline. Once it has passed, the remaining time is
        // negative and read_line takes only what is buffered or ready at once.
        std::optional<std::string> line = read_line(std::chrono::duration_cast<milliseconds>(deadline - clock::now()));
        if (!line || !is_log_line(*line)) return line;
    }
}

std::vector<std::string> ChildProcess::read_to_end(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    std::vector<std::string> lines;
    for (;;) {
        std::optional<std::string> line = read_line(std::chrono::duration_cast<milliseconds>(deadline - clock::now()));
        if (!line) break;
        lines.push_back(*line);
    }
    // Text after the last LF (there should be none) is reported as a line of its own.
    if (output_ended && !pending.empty()) {
        lines.push_back(pending);
        pending.clear();
    }
    return lines;
}

bool ChildProcess::output_pending(milliseconds timeout) {
    if (!pending.empty()) return true;
    return fill(clock::now() + timeout);
}

std::optional<int> ChildProcess::wait_exit(milliseconds timeout) {
    if (status) return status;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            // A normal exit gives its code; a signal gives 128 plus its number, e.g. 137 for
            // SIGKILL (9). The cached status keeps a later call from waiting on a child already
            // reaped.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status;
        }
        if (clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

}  // namespace test
