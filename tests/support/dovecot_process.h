#pragma once

// Debian's dovecot run in the foreground as a child of a test, with a configuration file the
// test wrote: started at construction and waited for (bounded) until it listens on a
// loopback port, stopped by its process id when destroyed. Needs root: dovecot's master
// process starts as root.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "loopback.h"

namespace test_support {

class DovecotProcess {
public:
    static constexpr const char* program = "/usr/sbin/dovecot";

    // Runs dovecot -F -c conf and waits up to limit for a listener on 127.0.0.1:port. What
    // dovecot writes before its own log is open goes to early_output, when one is named.
    DovecotProcess(const std::string& conf, std::uint16_t port, const std::string& early_output = "",
                   std::chrono::seconds limit = std::chrono::seconds(15)) {
        pid = ::fork();
        if (pid == 0) {
            if (!early_output.empty()) {
                const int out = ::open(early_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (out >= 0) {
                    ::dup2(out, STDOUT_FILENO);
                    ::dup2(out, STDERR_FILENO);
                }
            }
            ::execl(program, "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::execlp("dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid > 0) listens = wait_until_listening(port, limit);
    }
    ~DovecotProcess() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (!reaped(std::chrono::seconds(10))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    DovecotProcess(const DovecotProcess&) = delete;
    DovecotProcess& operator=(const DovecotProcess&) = delete;

    bool listening() const { return listens; }
    // Why it does not listen; empty when it does.
    std::string failure() const {
        if (listens) return "";
        return pid < 0 ? "dovecot could not start, or ended before it listened" : "dovecot did not listen in time";
    }

private:
    bool wait_until_listening(std::uint16_t port, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (loopback_accepts(port)) return true;
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;  // it ended
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool reaped(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t pid = -1;
    bool listens = false;
};

}  // namespace test_support
