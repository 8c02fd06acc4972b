#pragma once

// Runs a built program as a child process with pipes on its standard input and output, the
// way the mail server runs a helper, and reads its output as replies and log lines. Every
// read has a time limit; the destructor kills a child that is still running (by its process
// id) and reaps it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "piped_process.h"

namespace test {

class ChildProcess {
public:
    using milliseconds = std::chrono::milliseconds;
    static constexpr milliseconds default_timeout{5000};

    // extra_environment: "NAME=value" entries added to the test's own environment.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& extra_environment = {});

    // Writes the bytes to the child's standard input in one go (false if the pipe broke).
    bool write(const std::string& bytes) { return process.write(bytes); }
    void close_input() { process.close_input(); }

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

    bool ended() const { return process.ended(); }

private:
    test_support::PipedProcess process;  // closes the pipes, ends and reaps the child
};

// Whether an output line is a log line ("* ..."), not a reply.
bool is_log_line(const std::string& line);

}  // namespace test
