#pragma once

// The built program, started in a directory of its own and driven over real pipes as the
// mail server drives it: request lines to its standard input, reply and log lines from its
// standard output. Every wait is bounded.

#include <sys/types.h>

#include <string>
#include <vector>

#include "piped_process.h"

namespace apptest {

class HelperProcess {
public:
    // Runs program (the path passed to exec) with argv[0] = name and the arguments, in
    // the working directory dir; with bind_mounts, seeing those files in place of system files
    // (test_support::ProcessOptions::bind_mounts).
    HelperProcess(const std::string& program, const std::string& name, const std::vector<std::string>& args,
                  const std::string& dir, const std::vector<test_support::BindMount>& bind_mounts = {});
    ~HelperProcess();  // kills the process when it still runs, and reaps it
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return process.pid(); }
    // The pipes, for drivers that do their own reading and writing.
    int input_fd() const { return process.input_fd(); }
    int output_fd() const { return process.output_fd(); }

    // Writes one request line (a line feed is added).
    void send(const std::string& line);
    void close_input();

    // The first line not yet returned by reply() that is not a log line ("* ...") and
    // begins with the given text, reading more output when needed; "" when none came
    // within the time limit.
    std::string reply(const std::string& start, int timeout_ms = 10000);
    // Reads output until a line equal to text (looking at the lines already read first);
    // false when none came in time.
    bool wait_line(const std::string& text, int timeout_ms = 10000);
    // Where the line equal to text stands in the output read so far; -1 when absent.
    long position(const std::string& text) const;
    // Every line read so far, in order.
    const std::vector<std::string>& lines() const { return output; }
    // Lines read so far that are tagged with the request number ("* [seq] ...").
    std::vector<std::string> log_of(unsigned seq) const;

    // Waits for the process to end and reads the rest of its output; the exit status, 128
    // plus the signal number after a signal, or -1 when it did not end in time.
    int wait_exit(int timeout_ms = 10000);
    std::string error_text();  // what it wrote to standard error (after it ended)

private:
    bool read_line(std::string& line, int timeout_ms);

    test_support::PipedProcess process;  // the child and its pipes, standard error included
    std::vector<std::string> output;
    std::vector<bool> claimed;  // per line of output: already returned by reply()
    int status = -1;
};

// Runs the program to its end with the arguments and no input; for the option tests.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
RunResult run_to_end(const std::string& program, const std::string& name, const std::vector<std::string>& args,
                     const std::string& dir, int timeout_ms = 10000);

}  // namespace apptest
