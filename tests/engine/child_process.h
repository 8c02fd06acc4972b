#pragma once

// Runs a built program as a child process with pipes on its standard input and output, the
// way the mail server runs a helper. Every read has a time limit; the destructor kills a
// child that is still running (by its process id) and reaps it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test {

class ChildProcess {
public:
    using milliseconds = std::chrono::milliseconds;
    static constexpr milliseconds default_timeout{5000};

    // extra_environment: "NAME=value" entries added to the test's own environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extra_environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes the bytes to the child's standard input in one go (false if the pipe broke).
    bool write(const std::string& bytes);
    void close_input();

    // The next output line without its LF; nothing at end of output or after the timeout.
    std::optional<std::string> read_line(milliseconds timeout = default_timeout);
    // The next output line that is not a log line ("* ...").
    std::optional<std::string> read_reply(milliseconds timeout = default_timeout);
    // Every line up to the end of output. ended() tells whether the end came in time.
    std::vector<std::string> read_to_end(milliseconds timeout = default_timeout);
    // Whether output arrives within the time (without consuming it).
    bool output_pending(milliseconds timeout);

    // The exit status (or 128 + signal number), nothing if it did not end in time.
    std::optional<int> wait_exit(milliseconds timeout = default_timeout);

    bool ended() const { return output_ended; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid = -1;
    int input = -1;   // our end of the child's standard input
    int output = -1;  // our end of the child's standard output
    std::string pending;
    bool output_ended = false;
    std::optional<int> status;
};

// Whether an output line is a log line ("* ..."), not a reply.
bool is_log_line(const std::string& line);

}  // namespace test
