/*
 * Wraps a piped child process for the tests and keeps every line it printed, in order, with a flag
 * per line. All reading goes through read_line, so the output and claimed vectors always grow
 * together; reply, wait_line and wait_exit each pull more lines through it until their deadline.
 * reply hands out each matching reply line only once, while position, lines and log_of only look
 * at what was read so far. The destructor closes the input, then waits up to 5 s unless wait_exit
 * already saw the end.
 */
#include "helper_process.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

namespace apptest {

namespace {

using clock_type = test_support::PipedProcess::clock;

// The program runs in dir with its standard error kept apart. The destructor does its own
// bounded wait (reading output meanwhile), so the pipes' owner kills at once what is still
// running after it.
test_support::ProcessOptions options_for(const std::string& name, const std::string& dir,
                                         const std::vector<test_support::BindMount>& bind_mounts) {
    test_support::ProcessOptions options;
    options.name = name;
    options.directory = dir;
    options.capture_errors = true;
    options.end_wait = std::chrono::milliseconds(0);
    options.bind_mounts = bind_mounts;
    return options;
}

}  // namespace

HelperProcess::HelperProcess(const std::string& program, const std::string& name,
                             const std::vector<std::string>& args, const std::string& dir,
                             const std::vector<test_support::BindMount>& bind_mounts)
    : process(program, args, options_for(name, dir, bind_mounts)) {}

// Closing input first lets a program that reads until end of file finish on its own before the
// bounded wait.
HelperProcess::~HelperProcess() {
    process.close_input();
    if (status == -1) wait_exit(5000);
}

void HelperProcess::send(const std::string& line) {
    if (!process.write(line + "\n")) throw std::runtime_error("write to the program failed");
}

void HelperProcess::close_input() { process.close_input(); }

// Appending to output and claimed together keeps claimed[i] about output[i].
bool HelperProcess::read_line(std::string& line, int timeout_ms) {
    std::optional<std::string> next = process.read_line(clock_type::now() + std::chrono::milliseconds(timeout_ms));
    if (!next) return false;
    line = *next;
    output.push_back(line);
    claimed.push_back(false);
    return true;
}

std::string HelperProcess::reply(const std::string& start, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t next = 0;
    std::string line;
    for (;;) {
        // next survives each read, so after a new line only the unchecked tail is scanned. With
        // output {"* [1] x", "1 ROUTED a"} and start "1 ", the log line is skipped, index 1 is
        // claimed and returned, and a second identical call must wait for a new line.
        for (; next < output.size(); ++next) {
            const std::string& candidate = output[next];
            if (!claimed[next] && candidate.rfind("* ", 0) != 0 && candidate.rfind(start, 0) == 0) {
                claimed[next] = true;
                return candidate;
            }
        }
        if (!read_line(line, test_support::milliseconds_left(deadline))) return "";
    }
}

long HelperProcess::position(const std::string& text) const {
    for (std::size_t i = 0; i < output.size(); ++i)
        if (output[i] == text) return static_cast<long>(i);
    return -1;
}

bool HelperProcess::wait_line(const std::string& text, int timeout_ms) {
    // A line read earlier counts, so no read is needed for it.
    if (position(text) != -1) return true;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (read_line(line, test_support::milliseconds_left(deadline)))
        if (line == text) return true;
    return false;
}

std::vector<std::string> HelperProcess::log_of(unsigned seq) const {
    // For seq 2 the tag is "* [2] ", so "* [2] SMTP < 550 Unknown user" yields "SMTP < 550 Unknown
    // user".
    const std::string tag = "* [" + std::to_string(seq) + "] ";
    std::vector<std::string> found;
    for (const std::string& line : output)
        if (line.rfind(tag, 0) == 0) found.push_back(line.substr(tag.size()));
    return found;
}

int HelperProcess::wait_exit(int timeout_ms) {
    if (status != -1) return status;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    for (;;) {
        // Once reaped, output is drained until 200 ms pass without a line, so lines written just
        // before the exit are kept.
        if (const std::optional<int> ended = process.try_reap()) {
            status = *ended;
            while (read_line(line, 200)) {
            }
            return status;
        }
        // Returning -1 leaves status unset, so the destructor waits again.
        if (clock_type::now() >= deadline) return -1;
        if (!read_line(line, 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string HelperProcess::error_text() { return process.error_text(); }

RunResult run_to_end(const std::string& program, const std::string& name, const std::vector<std::string>& args,
                     const std::string& dir, int timeout_ms) {
    HelperProcess process(program, name, args, dir);
    // Input is closed at once, so a program reading standard input sees end of file instead of
    // blocking.
    process.close_input();
    RunResult result{};
    result.status = process.wait_exit(timeout_ms);
    for (const std::string& line : process.lines()) result.out += line + "\n";
    result.err = process.error_text();
    return result;
}

}  // namespace apptest
