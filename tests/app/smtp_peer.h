#pragma once

// A scripted SMTP server on 127.0.0.1 (ephemeral port) that stands in for a primary mail
// server: one thread per connection, bounded waits, every command line recorded. By
// default it greets with 220 and answers like a server whose mailboxes are `known`. It may
// listen on several ports, each then a primary of its own to the program under test.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace apptest {

// What the peer does with one command line (or with a new connection, for the greeting).
struct PeerAnswer {
    std::vector<std::string> chunks;  // sent in order, each with its own send call
    int pause_ms = 0;                 // between chunks
    bool close = false;               // then drop the connection
    bool silent = false;              // send nothing, keep the connection open
};

PeerAnswer say(std::string text);  // one chunk; CR LF is added when missing
PeerAnswer nothing();              // silence, the connection kept open

class SmtpPeer {
public:
    using greeter = std::function<PeerAnswer(unsigned connection)>;
    using responder = std::function<PeerAnswer(const std::string& command, unsigned connection)>;

    // Listens on port (an ephemeral one when 0) and on listeners - 1 further ephemeral ports.
    explicit SmtpPeer(std::set<std::string> known = {"alice@example.test"}, std::uint16_t port = 0,
                      unsigned listeners = 1);
    ~SmtpPeer();
    SmtpPeer(const SmtpPeer&) = delete;
    SmtpPeer& operator=(const SmtpPeer&) = delete;

    std::uint16_t port(unsigned listener = 0) const { return listening.at(listener)->port(); }
    void set_greeting(greeter g);
    void set_responder(responder r);
    // The default answer to a command (used by custom responders for the rest).
    PeerAnswer standard_answer(const std::string& command) const;

    std::vector<std::string> commands() const;                // every command line received so far
    unsigned connections() const { return accepted.load(); }  // accepted so far
    // Connections not yet closed by either side. One the peer is closing (after QUIT) no
    // longer counts from the moment its last answer is decided, before it is sent.
    unsigned open_connections() const;
    unsigned peak_open_connections() const;  // the most ever open at once
    void drop_connections();                 // closes every open connection from this side
    // Sends text (CR LF added when missing) on every open connection, then closes it: a
    // server that says goodbye to idle clients.
    void say_and_close(const std::string& text);
    // Sends text (CR LF added when missing) on every open connection, unasked: a stray reply
    // on a kept session between two checks.
    void say_unasked(const std::string& text);
    void set_recording(bool on) { recording = on; }  // commands() stays empty when off

private:
    void accept_loop();
    void join_finished();  // joins the workers whose connection has ended
    void serve(int fd, unsigned connection);
    void stop_counting(int fd);  // under mutex
    void say_to_all(const std::string& text, bool then_close);
    bool deliver(int fd, const PeerAnswer& answer);

    std::set<std::string> known;
    std::vector<std::unique_ptr<test_support::LoopbackListener>> listening;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> accepted{0};
    std::atomic<bool> recording{true};
    mutable std::mutex mutex;  // guards everything below
    greeter greeting;
    responder answer;
    std::vector<std::string> received;
    std::vector<int> open_fds;
    std::size_t peak_open = 0;
    std::vector<std::thread> workers;
    std::vector<std::thread::id> finished;  // workers done serving, not yet joined
    std::thread acceptor;
};

}  // namespace apptest
