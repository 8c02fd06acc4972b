#pragma once

// One SMTP session with a primary mail server: its socket, the bytes received past the last
// whole reply, and what it has carried so far. Owns its descriptor: closes it when the
// session is closed, replaced or destroyed (without a word to the server; quit() says
// goodbye first). Not locked: the holder of the domain's lock makes every call.
//
// Peer text is distrusted. Every read has a length limit (smtp_reply.h) and a time limit.
// A session that breaks (the peer closed, an error, a time limit, a malformed reply) is
// closed and raises lar::SocketException or a class derived from it. One whose replies no
// longer answer its commands one for one is closed and raises smtp::OutOfStep. Nothing
// such a session said may be taken as a verdict.
//
// A 421 answer means the server is closing the session: the session is closed at once,
// nothing more is sent on it, and the caller gets the code.
//
// With a PrimaryWatch, the session tells it what it waits for at which step of the
// dialogue, which answers come and which waits run out their limit, and stops waiting (the
// session is closed, and lar::SocketException raised) as soon as the watch sets its server
// aside. With a PrimarySessions, it is counted among the helper's sessions to its server from
// its connect until it closes, and whether past its greeting.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/primary_watch.h"
#include "lar/noncopyable.h"

class PrimarySessions;

class SmtpSession : lar::noncopyable {
public:
    using clock = std::chrono::steady_clock;

    struct settings {
        bool verbose = false;   // log every command and reply line, tagged with the request
        unsigned reply_ms = 0;  // for one whole reply, from the command sent
        unsigned quit_ms = 0;   // for the answer to QUIT
        // told of the server's answers and silence; must outlive the session
        PrimaryWatch* watch = nullptr;
        // the queue of the domain whose checks the session carries: its waits are the checks'
        PrimaryWatch::Queue check{};
        // counts the session among the helper's to its server; must outlive the session
        PrimarySessions* sessions = nullptr;
    };

    // How a transaction ended.
    enum class ending {
        kept,  // RSET was answered 2xx and the session goes on
        // RSET was answered 2xx, then the server said 421: the replies were in step, and
        // the deciding answer stands
        closed_after_reset,
        // the session ended without RSET answered 2xx: the server refused RSET and closed,
        // or said 421 in its place. A refusal stands. An acceptance may not: replies that
        // lag one behind the commands look the same, with RCPT reading MAIL's 250 and RSET
        // the refusal that was RCPT's.
        closed,
    };

    SmtpSession() = default;  // no session
    // Takes fd, a socket not yet connected.
    SmtpSession(int fd, const settings& how);
    SmtpSession(SmtpSession&& other) noexcept;
    SmtpSession& operator=(SmtpSession&& other) noexcept;
    ~SmtpSession();

    bool is_open() const { return fd != 0; }
    // Carries the checks of the domain whose queue is check from now on: lent to another domain,
    // the session keeps what it has carried and its limits.
    void carry_checks_of(PrimaryWatch::Queue check) { how.check = check; }
    // The server connected to, as "address:port" (one primary, whatever domains name it).
    const std::string& primary() const { return peer; }
    // The dotted address of this end of the connection; empty when there is none.
    std::string local_address() const;
    // Counts the session among the helper's to address:port from now on (PrimarySessions), once:
    // the primary may take the connection, and count it, before this end learns it is made.
    void count_at(const std::string& address, std::uint16_t port);
    // Connects to address:port within limit_ms; false when refused, unreachable or late
    // (the watch is told that the limit ran out). Counted as count_at, when not yet.
    bool connect(const std::string& address, std::uint16_t port, unsigned limit_ms);
    // Closes the socket without a word to the server.
    void close();
    // Says QUIT, waits a little for the answer (and, until_closed, for the server to close its
    // end: it has let go of the connection then), and closes.
    void quit(unsigned seq, bool until_closed = false);

    // True when the server has sent bytes that no command asked for, or has closed its end.
    bool has_unasked_bytes() const;

    // Reads the greeting whole, with every reply that arrived along with it; its code, or
    // the first refusal among them.
    unsigned read_greeting(unsigned seq);
    // Says HELO name, passing over lines of the greeting that come late; its code.
    unsigned send_helo(unsigned seq, const std::string& name);
    // Says NOOP; true when the server answers 2xx (the session then counts one more check).
    // False when there is no session or it broke; smtp::OutOfStep when out of step.
    bool probe(unsigned seq);
    // Sends one command and reads its one reply. Out of step when bytes were waiting before
    // the command, when more came with its reply, or when the reply is a greeting.
    unsigned send_command(unsigned seq, const std::string& line);
    // The same for the command whose answer decides a verdict (RCPT): the server may say
    // goodbye right after it, so bytes after its reply are left for end_transaction. A
    // non-2xx answer counts as one more refusal.
    unsigned send_deciding_command(unsigned seq, const std::string& line);
    // Ends the transaction after the deciding answer with RSET. RSET answered 2xx and
    // nothing after it keeps the session. A goodbye ends it: a 421 after RSET's 2xx or in
    // place of RSET (the session is closed at once, whether or not the server closes its
    // end), or another non-2xx answer to RSET followed by the server's close within the
    // reply limit. Anything else means the replies lag behind the commands, so the deciding
    // answer may have been another command's: smtp::OutOfStep.
    ending end_transaction(unsigned seq);

    // The lines of the last reply read.
    const std::vector<std::string>& last_reply() const { return reply_lines; }
    // Checks (probes answered 2xx) this session has carried.
    unsigned checks() const { return probes_answered; }
    // Deciding commands this session has seen refused.
    unsigned refusals() const { return deciding_refused; }
    // True when the answer awaited at step did not come within the reply limit: the last
    // command's (the session is then closed).
    bool ran_out_at(PrimaryWatch::step step) const { return ran_out && awaited_last == step; }

private:
    // Reads one whole reply, passing over preliminary ones; its code. A 421 closes the
    // session.
    unsigned read_reply(unsigned seq, clock::time_point deadline);
    unsigned read_reply(unsigned seq);
    // Sends one command and reads its one reply.
    unsigned exchange(unsigned seq, const std::string& line);
    void send_line(unsigned seq, const std::string& line);
    void next_line(std::string& line, clock::time_point deadline);
    // Receives until pending holds a whole line, telling the watch what comes and when the
    // deadline passes first (the session is then closed, and lar::SocketException raised).
    void receive_line(clock::time_point deadline);
    void await_bytes(clock::time_point deadline);
    // How the watch is to count a wait for the awaited answer.
    PrimaryWatch::wait_kind awaited_kind() const;
    // Tells the watch that the awaited answer came, with its code, and how long after it was
    // asked for.
    void tell_answer(unsigned code) const;
    // True when bytes come (or the server closes) by the deadline. With a watch, looks every
    // PrimaryWatch::look_step whether the server has been set aside meanwhile, or, for wait,
    // whether the server no longer serves this session: the session is then closed, and
    // lar::SocketException raised.
    bool readable_by(clock::time_point deadline, const PrimaryWatch::Wait* wait = nullptr);
    // The step of the dialogue whose answer is awaited, for the watch; set for the life of
    // the object.
    class Awaiting;
    // Reads a reply that nothing asked for: a goodbye when it is a 421 (the session is then
    // closed, and how it ended is goodbye); smtp::OutOfStep otherwise.
    ending expect_farewell(unsigned seq, clock::time_point deadline, ending goodbye);
    // True when the server closes the session by the deadline with nothing more said; the
    // session is then closed.
    bool closes_by(clock::time_point deadline);
    clock::time_point reply_deadline() const;
    // After a send or receive that failed: the socket layer has closed the socket already.
    void forget_closed_socket();
    [[noreturn]] void out_of_step();
    template <class Failure>
    [[noreturn]] void fail(const char* why);

    int fd = 0;
    std::string peer;
    std::string pending;  // received after the last whole reply
    settings how;
    std::vector<std::string> reply_lines;
    unsigned probes_answered = 0;
    unsigned deciding_refused = 0;
    PrimaryWatch::step awaited = PrimaryWatch::step::session;
    clock::time_point asked{};  // when the last command was sent, or the connection made
    bool ran_out = false;       // the answer to the last command sent did not come in time,
    PrimaryWatch::step awaited_last = PrimaryWatch::step::session;  // at this step
    // How the session is counted among the helper's own to its primary: not at all, or from its
    // connect on, until its greeting, and past a positive one.
    enum class counted { no, greeting, greeted };
    counted held = counted::no;
    clock::time_point counted_since{};  // as PrimarySessions knows it
    void count_greeting(bool positive);
};
