/*
 * A scripted SMTP server for tests that listens on one or more loopback sockets and serves each
 * accepted connection on its own thread. An acceptor thread polls the listeners, records each new
 * socket in a shared list of open connections and starts a worker. Each worker copies the current
 * greeter and responder, sends the greeting, then answers each received line until the reply
 * closes, the client goes away or the peer stops. The mutex guards the handlers, the recorded
 * commands, the open list, the worker threads and the ids of finished workers, which are joined on
 * the next accept or in the destructor.
 */
#include "smtp_peer.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace apptest {

namespace {

// Timeout of every poll, which bounds how long a thread takes to notice stopping.
constexpr int poll_step_ms = 50;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

PeerAnswer nothing() {
    PeerAnswer answer;
    answer.silent = true;
    return answer;
}

PeerAnswer say(std::string text) {
    // Adds CRLF unless the text already ends with it, so "250 Ok" is sent as "250 Ok\r\n"; text
    // under two characters always gets it.
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
    return PeerAnswer{{std::move(text)}};
}

// The first listener takes the given port and more are added until there are listeners of them; a
// count of 0 still yields one.
SmtpPeer::SmtpPeer(std::set<std::string> known, std::uint16_t port, unsigned listeners) : known(std::move(known)) {
    constexpr int backlog = 64;
    listening.push_back(std::make_unique<test_support::LoopbackListener>(backlog, port));
    while (listening.size() < listeners)
        listening.push_back(std::make_unique<test_support::LoopbackListener>(backlog));
    greeting = [](unsigned) { return say("220 primary.test ESMTP ready"); };
    // Default replies come from standard_answer until set_responder replaces them.
    answer = [this](const std::string& command, unsigned) { return standard_answer(command); };
    // Started last, so the listeners and both handlers exist before any connection is served.
    acceptor = std::thread([this] { accept_loop(); });
}

SmtpPeer::~SmtpPeer() {
    // The acceptor is joined first, so no worker can be added after the list is taken; workers see
    // stopping within one poll step and end.
    stopping = true;
    acceptor.join();
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> guard(mutex);
        running.swap(workers);
    }
    for (std::thread& worker : running) worker.join();
}

void SmtpPeer::set_greeting(greeter g) {
    std::lock_guard<std::mutex> guard(mutex);
    greeting = std::move(g);
}

void SmtpPeer::set_responder(responder r) {
    std::lock_guard<std::mutex> guard(mutex);
    answer = std::move(r);
}

PeerAnswer SmtpPeer::standard_answer(const std::string& command) const {
    // Only the first four characters decide the verb, case-insensitively; a shorter or empty line
    // simply fails every match and gets 502.
    const std::string word = lower(command.substr(0, 4));
    if (word == "helo" || word == "ehlo") return say("250 primary.test");
    if (word == "mail") return say("250 2.1.0 Ok");
    if (word == "rset" || word == "noop") return say("250 2.0.0 Ok");
    if (word == "quit") {
        PeerAnswer bye = say("221 2.0.0 Bye");
        bye.close = true;
        return bye;
    }
    if (word == "rcpt") {
        const auto open = command.find('<'), end = command.rfind('>');
        const std::string address = open != std::string::npos && end != std::string::npos && end > open
                                        ? command.substr(open + 1, end - open - 1)
                                        : "";
        // The address is lowercased before lookup, so entries in known only match if they are
        // lowercase.
        if (known.count(lower(address))) return say("250 2.1.5 Ok");
        return say("550 5.1.1 <" + address + ">: Recipient address rejected: User unknown");
    }
    return say("502 5.5.2 Error: command not recognized");
}

std::vector<std::string> SmtpPeer::commands() const {
    std::lock_guard<std::mutex> guard(mutex);
    return received;
}

unsigned SmtpPeer::open_connections() const {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<unsigned>(open_fds.size());
}

unsigned SmtpPeer::peak_open_connections() const {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<unsigned>(peak_open);
}

// Caller holds the mutex; removing an fd that is not listed does nothing, so serve may call this
// more than once per socket.
void SmtpPeer::stop_counting(int fd) {
    open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
}

void SmtpPeer::drop_connections() {
    std::lock_guard<std::mutex> guard(mutex);
    // Only shuts the sockets down: each worker then reads end of stream, stops counting and closes
    // its own fd.
    for (int fd : open_fds) shutdown(fd, SHUT_RDWR);
}

void SmtpPeer::say_and_close(const std::string& text) { say_to_all(text, true); }

void SmtpPeer::say_unasked(const std::string& text) { say_to_all(text, false); }

void SmtpPeer::say_to_all(const std::string& text, bool then_close) {
    const std::string chunk = say(text).chunks.front();
    std::lock_guard<std::mutex> guard(mutex);
    for (int fd : open_fds) {
        // Sent at once: not held back until the client acknowledges the last answer, which
        // it may delay, so that the text is on its way when this returns.
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        int unsent = 0;
        // Waits up to about 1000 ms, in 1 ms steps, until the kernel reports no unsent bytes, so
        // shutdown cannot cut off the text; the mutex stays held meanwhile.
        for (int i = 0; i < 1000 && ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (then_close) shutdown(fd, SHUT_RDWR);
    }
}

void SmtpPeer::accept_loop() {
    std::vector<pollfd> waiting;
    for (const auto& listener : listening) waiting.push_back(pollfd{listener->fd(), POLLIN, 0});
    while (!stopping) {
        // Timeouts and errors just loop again, rechecking stopping.
        if (poll(waiting.data(), waiting.size(), poll_step_ms) <= 0) continue;
        for (const pollfd& p : waiting) {
            if (!(p.revents & POLLIN)) continue;
            const int fd = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Connection numbers start at 1 and count every accepted socket across all listeners.
            const unsigned connection = ++accepted;
            // A peer may serve thousands of connections in a run: a thread that has ended is
            // joined, so that its stack is given back.
            join_finished();
            std::lock_guard<std::mutex> guard(mutex);
            open_fds.push_back(fd);
            peak_open = std::max(peak_open, open_fds.size());
            // The socket is listed before its worker starts, so counts include it at once.
            workers.emplace_back([this, fd, connection] { serve(fd, connection); });
        }
    }
}

void SmtpPeer::join_finished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Ids with no matching thread are skipped; the list is cleared either way.
        for (const std::thread::id id : finished) {
            const auto worker = std::find_if(workers.begin(), workers.end(),
                                             [id](const std::thread& t) { return t.get_id() == id; });
            if (worker == workers.end()) continue;
            done.push_back(std::move(*worker));
            workers.erase(worker);
        }
        finished.clear();
    }
    // Joined after the lock is released, so waiting here does not block other users of the mutex.
    for (std::thread& worker : done) worker.join();
}

bool SmtpPeer::deliver(int fd, const PeerAnswer& reply) {
    for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
        if (i > 0 && reply.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pause_ms));
        const std::string& chunk = reply.chunks[i];
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) return false;
    }
    // False means stop serving: a chunk was not fully sent or the answer asked to close.
    return !reply.close;
}

void SmtpPeer::serve(int fd, unsigned connection) {
    greeter greet;
    responder respond;
    {
        std::lock_guard<std::mutex> guard(mutex);
        greet = greeting;
        respond = answer;
    }
    // A greeting that closes a connection ends it before any command is read, since deliver then
    // returns false.
    const PeerAnswer hello = greet(connection);
    if (hello.close && !hello.silent) {
        // Refused at once: as with a last answer, the client may act on it before this thread
        // gets back here.
        std::lock_guard<std::mutex> guard(mutex);
        stop_counting(fd);
    }
    bool open = deliver(fd, hello);
    std::string pending;
    while (open && !stopping) {
        const auto end = pending.find('\n');
        if (end == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, poll_step_ms) <= 0) continue;
            char chunk[4096];
            const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // Lines end at '\n' with one trailing '\r' dropped, so a line split over several recv
        // calls is rebuilt first.
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (recording) {
            std::lock_guard<std::mutex> guard(mutex);
            received.push_back(line);
        }
        const PeerAnswer reply = respond(line, connection);
        if (reply.close && !reply.silent) {
            // Closing: the client may act on the last answer before this thread gets here again.
            std::lock_guard<std::mutex> guard(mutex);
            stop_counting(fd);
        }
        if (!reply.silent) open = deliver(fd, reply);
    }
    // The id is pushed only after close, under the lock, so a joined worker has already released
    // its socket.
    std::lock_guard<std::mutex> guard(mutex);
    stop_counting(fd);
    close(fd);
    finished.push_back(std::this_thread::get_id());
}

}  // namespace apptest
