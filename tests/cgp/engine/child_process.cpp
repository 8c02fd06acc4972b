/*
 * Wraps test_support::PipedProcess and turns each millisecond timeout into one absolute deadline,
 * taken from the process clock once per call, so a call that reads several lines shares a single
 * time limit. read_reply skips lines that begin with "* " until it gets a reply, the end of output
 * or the deadline. read_to_end gathers lines until read_line gives nothing, then adds any
 * unterminated remainder once the child has ended.
 */
#include "child_process.h"

namespace test {

namespace {

using clock = test_support::PipedProcess::clock;

test_support::ProcessOptions with_environment(const std::vector<std::string>& extra_environment) {
    test_support::ProcessOptions options;
    options.extra_environment = extra_environment;
    return options;
}

}  // namespace

// rfind from position 0 only tests the prefix, so "*x" or an empty line is not a log line.
bool is_log_line(const std::string& line) { return line.rfind("* ", 0) == 0; }

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extra_environment)
    : process(program, arguments, with_environment(extra_environment)) {}

std::optional<std::string> ChildProcess::read_line(milliseconds timeout) {
    return process.read_line(clock::now() + timeout);
}

std::optional<std::string> ChildProcess::read_reply(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        std::optional<std::string> line = process.read_line(deadline);
        // A timeout or end of output returns nothing at once; log lines are dropped and the loop
        // reads on against the same deadline.
        if (!line || !is_log_line(*line)) return line;
    }
}

std::vector<std::string> ChildProcess::read_to_end(milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    std::vector<std::string> lines;
    while (std::optional<std::string> line = process.read_line(deadline)) lines.push_back(*line);
    // Text after the last LF (there should be none) is reported as a line of its own.
    if (process.ended() && !process.pending().empty()) lines.push_back(process.take_pending());
    return lines;
}

bool ChildProcess::output_pending(milliseconds timeout) {
    // Bytes already buffered count at once, without waiting; only otherwise does fill wait for
    // more until the deadline.
    if (!process.pending().empty()) return true;
    return process.fill(clock::now() + timeout);
}

std::optional<int> ChildProcess::wait_exit(milliseconds timeout) {
    return process.wait_exit(clock::now() + timeout);
}

}  // namespace test
