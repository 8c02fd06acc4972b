#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace apptest {

namespace {

using clock_type = std::chrono::steady_clock;

int left_ms(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

HelperProcess::HelperProcess(const std::string& program, const std::string& name,
                             const std::vector<std::string>& args, const std::string& dir) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> words{name};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    input = in_pipe[1];
    out = out_pipe[0];
    err = err_pipe[0];
    signal(SIGPIPE, SIG_IGN);
}

HelperProcess::~HelperProcess() {
    if (input >= 0) close(input);
    if (child > 0 && status == -1) {
        if (wait_exit(5000) == -1) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
}

void HelperProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = write(input, text.data() + sent, text.size() - sent);
        if (n <= 0) throw std::runtime_error("write to the program failed");
        sent += static_cast<std::size_t>(n);
    }
}

void HelperProcess::close_input() {
    if (input >= 0) close(input);
    input = -1;
}

bool HelperProcess::read_line(std::string& line, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::string::size_type end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            output.push_back(line);
            claimed.push_back(false);
            return true;
        }
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, left_ms(deadline)) <= 0) return false;
        char chunk[4096];
        const ssize_t n = read(out, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string HelperProcess::reply(const std::string& start, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t next = 0;
    std::string line;
    for (;;) {
        for (; next < output.size(); ++next) {
            const std::string& candidate = output[next];
            if (!claimed[next] && candidate.rfind("* ", 0) != 0 && candidate.rfind(start, 0) == 0) {
                claimed[next] = true;
                return candidate;
            }
        }
        if (!read_line(line, left_ms(deadline))) return "";
    }
}

long HelperProcess::position(const std::string& text) const {
    for (std::size_t i = 0; i < output.size(); ++i)
        if (output[i] == text) return static_cast<long>(i);
    return -1;
}

bool HelperProcess::wait_line(const std::string& text, int timeout_ms) {
    if (position(text) != -1) return true;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (read_line(line, left_ms(deadline)))
        if (line == text) return true;
    return false;
}

std::vector<std::string> HelperProcess::log_of(unsigned seq) const {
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
        int raw = 0;
        const pid_t done = waitpid(child, &raw, WNOHANG);
        if (done == child) {
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            while (read_line(line, 200)) {
            }
            return status;
        }
        if (clock_type::now() >= deadline) return -1;
        if (!read_line(line, 20)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string HelperProcess::error_text() { return drain(err); }

RunResult run_to_end(const std::string& program, const std::string& name, const std::vector<std::string>& args,
                     const std::string& dir, int timeout_ms) {
    HelperProcess process(program, name, args, dir);
    process.close_input();
    RunResult result{};
    result.status = process.wait_exit(timeout_ms);
    for (const std::string& line : process.lines()) result.out += line + "\n";
    result.err = process.error_text();
    return result;
}

}  // namespace apptest
