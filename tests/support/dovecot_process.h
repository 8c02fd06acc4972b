#pragma once

// Debian's dovecot run in the foreground as a child of a test, with a configuration file the
// test wrote for a loopback port held for it: started at construction and waited for
// (bounded) until it listens, stopped by its process id when destroyed. Needs root:
// dovecot's master process starts as root.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "loopback.h"
#include "temp_dir.h"

namespace test_support {

class DovecotProcess {
public:
    static constexpr const char* program = "/usr/sbin/dovecot";
    // Starts on fresh ports when dovecot finds its port taken: held ports cannot be taken by
    // this suite's own sockets, but any program on the machine may bind a port explicitly.
    static constexpr int start_attempts = 5;

    // Holds a loopback port, has write_conf(port) write the configuration of a listener on
    // 127.0.0.1:port that logs to log (it returns the file's path), runs dovecot -F -c on it
    // and waits up to limit until dovecot has said that it is starting up and the port
    // accepts. When dovecot says that its port is taken, all of it again on another port.
    // What dovecot writes to its standard output and error (before its own log is open, and
    // the reason it ends at start) goes to output. first_port: the port of the first start
    // (0: a held one), for a test of the restart on another port.
    DovecotProcess(const std::function<std::string(std::uint16_t)>& write_conf, const std::string& log,
                   const std::string& output, std::uint16_t first_port = 0,
                   std::chrono::seconds limit = std::chrono::seconds(15))
        : log_(log), output_(output) {
        for (int attempt = 1; attempt <= start_attempts; ++attempt) {
            port_ = port_of_start(attempt, first_port, held_);
            const std::size_t logged_before = read_file(log_).size();
            run(write_conf(port_));
            listens_ = wait_until_listening(logged_before, limit);
            if (listens_ || pid_ > 0 || !port_taken()) return;
        }
    }
    ~DovecotProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (!reaped(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    DovecotProcess(const DovecotProcess&) = delete;
    DovecotProcess& operator=(const DovecotProcess&) = delete;

    bool listening() const { return listens_; }
    std::uint16_t port() const { return port_; }
    // Why it does not listen, with what dovecot said; empty when it listens.
    std::string failure() const {
        if (listens_) return "";
        return std::string(pid_ < 0 ? "dovecot could not start, or ended before it listened"
                                    : "dovecot did not listen in time") +
               " (on 127.0.0.1:" + std::to_string(port()) + "):\n" + read_file(output_);
    }

private:
    void run(const std::string& conf) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::execl(program, "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::execlp("dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // Whether dovecot ended because something else listens on its port, in its own words:
    // "Error: service(pop3-login): listen(127.0.0.1, 40123) failed: Address already in use".
    bool port_taken() const {
        const std::string said = "listen(127.0.0.1, " + std::to_string(port_) + ") failed: Address already in use";
        return read_file(output_).find(said) != std::string::npos ||
               read_file(log_).find(said) != std::string::npos;
    }

    // Dovecot says that it is starting up once its listeners are open, so a port that
    // accepts before it said so is another program's.
    bool wait_until_listening(std::size_t logged_before, std::chrono::seconds limit) {
        if (pid_ < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string logged = read_file(log_);
            if (logged.find(" starting up", logged_before) != std::string::npos && loopback_accepts(port_))
                return true;
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;  // it ended
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool reaped(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string log_;
    std::string output_;
    std::optional<HeldPort> held_;  // kept while dovecot runs, and after: the port stays out of others' hands
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool listens_ = false;
};

}  // namespace test_support
