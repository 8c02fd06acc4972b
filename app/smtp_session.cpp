#include "app/smtp_session.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/out_of_step.h"
#include "app/primary_sessions.h"
#include "app/smtp_reply.h"
#include "lar/exception.h"
#include "lar/output.h"
#include "lar/socket_wait.h"
#include "lar/sockets.h"

namespace {

// Descriptors up to this one are never an SMTP session (standard streams and spare).
constexpr int last_reserved_descriptor = 3;
// Preliminary (1yz) replies skipped before a reply that counts.
constexpr unsigned max_preliminary_replies = 10;
// Greeting replies taken after the first (a server, or a proxy before it, that greets twice).
constexpr unsigned max_extra_greetings = 10;

// The lines of a reply for the log, each made harmless, one per log line.
std::string loggable(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) text += '\n';
        text += smtp::harmless(line);
    }
    return text;
}

// The step of the dialogue a command takes, by its verb (on the path of every command: no
// copy of it is made).
PrimaryWatch::step step_of(const std::string& command) {
    using step = PrimaryWatch::step;
    const auto verb_is = [&command](const char* verb) { return command.compare(0, 4, verb) == 0; };
    if (verb_is("MAIL")) return step::mail;
    if (verb_is("RCPT")) return step::deciding;
    if (verb_is("RSET")) return step::reset;
    if (verb_is("QUIT")) return step::quit;
    return step::session;  // HELO, NOOP
}

std::chrono::milliseconds left_until(SmtpSession::clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SmtpSession::clock::now());
    return std::max(left, std::chrono::milliseconds::zero());
}

}  // namespace

class SmtpSession::Awaiting : lar::noncopyable {
public:
    Awaiting(SmtpSession& session, PrimaryWatch::step what) : session(session), before(session.awaited) {
        session.awaited = what;
    }
    ~Awaiting() { session.awaited = before; }

private:
    SmtpSession& session;
    PrimaryWatch::step before;
};

SmtpSession::SmtpSession(int fd, const settings& how) : fd(fd), how(how) {}

SmtpSession::SmtpSession(SmtpSession&& other) noexcept { *this = std::move(other); }

SmtpSession& SmtpSession::operator=(SmtpSession&& other) noexcept {
    if (this != &other) {
        close();
        fd = std::exchange(other.fd, 0);
        peer = std::move(other.peer);
        other.peer.clear();
        pending = std::move(other.pending);
        other.pending.clear();
        how = other.how;
        reply_lines = std::move(other.reply_lines);
        awaited = std::exchange(other.awaited, PrimaryWatch::step::session);
        probes_answered = std::exchange(other.probes_answered, 0);
        deciding_refused = std::exchange(other.deciding_refused, 0);
        asked = other.asked;
        ran_out = std::exchange(other.ran_out, false);
        awaited_last = other.awaited_last;
        held = std::exchange(other.held, counted::no);
        counted_since = other.counted_since;
    }
    return *this;
}

SmtpSession::~SmtpSession() { close(); }

void SmtpSession::count_at(const std::string& address, std::uint16_t port) {
    peer = PrimaryWatch::primary_name(address, port);
    if (how.sessions == nullptr || held != counted::no) return;
    counted_since = how.sessions->opened(peer);
    held = counted::greeting;
}

bool SmtpSession::connect(const std::string& address, std::uint16_t port, unsigned limit_ms) {
    count_at(address, port);
    const sockaddr_in server = sock_make_address(address, port, false);
    const std::chrono::milliseconds limit(limit_ms);
    if (how.watch == nullptr) return sock_connect(fd, server, false, limit);
    PrimaryWatch::Wait wait(how.watch, peer, PrimaryWatch::wait_kind::telling, PrimaryWatch::step::connect,
                            how.check);
    const int failure = sock_connect_stoppable(fd, server, limit, PrimaryWatch::look_step,
                                               [this, &wait] { return !how.watch->given_up(wait); });
    if (failure == ETIMEDOUT) wait.ran_out();
    if (failure == ECONNREFUSED) how.watch->heard(peer);  // its host answers
    asked = clock::now();                                 // the greeting is due
    return failure == 0;
}

std::string SmtpSession::local_address() const { return is_open() ? sock_local_address(fd) : std::string(); }

void SmtpSession::close() {
    if (held != counted::no) how.sessions->closed(peer, counted_since, held == counted::greeted);
    held = counted::no;
    sock_close(fd);
    pending.clear();
    probes_answered = 0;
    deciding_refused = 0;
}

void SmtpSession::quit(unsigned seq, bool until_closed) {
    if (!is_open()) return;
    const Awaiting goodbye(*this, PrimaryWatch::step::quit);
    try {
        send_line(seq, "QUIT");
        // Nothing more is said on it. Exim holds its answer back (corked) until it has read the
        // end of the stream, or 200 ms, and counts the connection against its caps until then.
        sock_end_sending(fd);
        const clock::time_point deadline = clock::now() + std::chrono::milliseconds(how.quit_ms);
        read_reply(seq, deadline);
        if (until_closed && is_open()) closes_by(deadline);
    } catch (const lar::SocketException&) {
        // Closed either way: the server's last word changes nothing.
    }
    close();
}

bool SmtpSession::has_unasked_bytes() const {
    return is_open() && (!pending.empty() || !sock_wait_readable(fd, 0));
}

void SmtpSession::forget_closed_socket() {
    fd = 0;  // never closed twice: the number may already be another descriptor's
    close();
}

template <class Failure>
void SmtpSession::fail(const char* why) {
    close();
    throw Failure(why, 0);
}

void SmtpSession::out_of_step() { fail<smtp::OutOfStep>("Reply out of step with the commands"); }

SmtpSession::clock::time_point SmtpSession::reply_deadline() const {
    return clock::now() + std::chrono::milliseconds(how.reply_ms);
}

void SmtpSession::next_line(std::string& line, clock::time_point deadline) {
    if (how.watch != nullptr) receive_line(deadline);
    try {
        sock_read_line(fd, line, pending, true, left_until(deadline));
    } catch (const lar::SocketException&) {
        forget_closed_socket();  // peer closed, error, time limit, endless line
        throw;
    }
}

void SmtpSession::receive_line(clock::time_point deadline) {
    // Past the longest line, sock_read_line reports it.
    while (pending.find('\n') == std::string::npos && pending.size() <= sock_max_line_length) {
        await_bytes(deadline);
        std::string chunk;
        if (!sock_recv(fd, chunk, false, std::chrono::milliseconds::zero())) {
            forget_closed_socket();
            throw lar::ConnectionResetException("Connection closed", 0);
        }
        pending += chunk;
    }
}

PrimaryWatch::wait_kind SmtpSession::awaited_kind() const {
    using step = PrimaryWatch::step;
    // QUIT's answer is waited for briefly, and only out of courtesy. RCPT's is the one servers
    // delay on purpose: tarpits hold refusals 20 s and more, policy and greylisting services
    // answer in their own time. A server hung there is told by the reply limit.
    if (awaited == step::quit || awaited == step::deciding) return PrimaryWatch::wait_kind::patient;
    return PrimaryWatch::wait_kind::telling;
}

void SmtpSession::await_bytes(clock::time_point deadline) {
    // Saying goodbye is no part of a check.
    PrimaryWatch::Wait wait(how.watch, peer, awaited_kind(), awaited,
                            awaited == PrimaryWatch::step::quit ? PrimaryWatch::Queue() : how.check);
    if (readable_by(deadline, &wait)) return;
    if (awaited != PrimaryWatch::step::quit) wait.ran_out();
    ran_out = true;
    awaited_last = awaited;
    fail<lar::ConnectionResetException>("No reply within the time limit");
}

void SmtpSession::tell_answer(unsigned code) const {
    using step = PrimaryWatch::step;
    if (how.watch == nullptr) return;
    // The answer to RCPT, or MAIL refused, ends a check: the server answers checks.
    const bool check_over = awaited == step::deciding || (awaited == step::mail && !smtp::positive(code));
    how.watch->answered(peer, awaited, check_over, clock::now() - asked);
}

bool SmtpSession::readable_by(clock::time_point deadline, const PrimaryWatch::Wait* wait) {
    for (;;) {
        const std::chrono::milliseconds left = left_until(deadline);
        const std::chrono::milliseconds step = how.watch != nullptr ? std::min(left, PrimaryWatch::look_step)
                                                                    : left;
        const clock::time_point step_end = clock::now() + step;
        if (!sock_wait_readable(fd, static_cast<unsigned>(step.count()))) return true;
        // A wait that ended before its time without bytes failed: the next receive says why.
        const clock::time_point now = clock::now();
        if (now < step_end) return true;
        if (now >= deadline) return false;
        if (wait != nullptr ? how.watch->given_up(*wait) : how.watch->given_up(peer))
            fail<lar::ConnectionResetException>("Server set aside, or silent on this session");
    }
}

unsigned SmtpSession::read_reply(unsigned seq, clock::time_point deadline) {
    if (fd <= last_reserved_descriptor) throw lar::SocketException("Invalid Socket", 0);
    smtp::ReplyParser reply;
    std::string line;
    for (unsigned preliminary = 0;;) {
        next_line(line, deadline);
        const smtp::ReplyParser::state state = reply.add_line(line);
        if (state == smtp::ReplyParser::state::more) continue;
        if (how.verbose) lar::logline(seq) << "SMTP < " << loggable(reply.lines());
        if (state == smtp::ReplyParser::state::malformed)
            fail<lar::InvalidServerResponseException>("Malformed reply from server");
        if (reply.code() >= 200) {
            reply_lines = reply.lines();
            tell_answer(reply.code());
            // The server is closing the session, and may wait for us to close first.
            if (reply.code() == smtp::closing_code) close();
            return reply.code();
        }
        if (++preliminary > max_preliminary_replies)
            fail<lar::InvalidServerResponseException>("Too many preliminary replies");
        reply.reset();
    }
}

unsigned SmtpSession::read_reply(unsigned seq) { return read_reply(seq, reply_deadline()); }

void SmtpSession::send_line(unsigned seq, const std::string& line) {
    if (fd <= last_reserved_descriptor) throw lar::SocketException("Invalid Socket", 0);
    try {
        sock_send(fd, line, true, true, std::chrono::milliseconds(how.reply_ms));
    } catch (const lar::SocketException&) {
        forget_closed_socket();
        throw;
    }
    asked = clock::now();
    ran_out = false;
    if (how.verbose) lar::logline(seq) << "SMTP > " << smtp::harmless(line);
}

unsigned SmtpSession::exchange(unsigned seq, const std::string& line) {
    const Awaiting answer(*this, step_of(line));
    // Whatever came unasked would be read as this command's answer, and every later reply
    // as the answer to the command before it.
    if (has_unasked_bytes()) out_of_step();
    send_line(seq, line);
    const unsigned code = read_reply(seq);
    if (code == smtp::greeting_code) out_of_step();
    return code;
}

unsigned SmtpSession::send_deciding_command(unsigned seq, const std::string& line) {
    const unsigned code = exchange(seq, line);
    if (is_open() && !smtp::positive(code)) ++deciding_refused;
    return code;
}

unsigned SmtpSession::send_command(unsigned seq, const std::string& line) {
    const unsigned code = exchange(seq, line);
    if (is_open() && !pending.empty()) out_of_step();
    return code;
}

bool SmtpSession::probe(unsigned seq) {
    if (!is_open()) return false;
    try {
        if (!smtp::positive(send_command(seq, "NOOP"))) return false;
    } catch (const smtp::OutOfStep&) {
        throw;
    } catch (const lar::SocketException&) {
        return false;  // the session is closed
    }
    ++probes_answered;
    return true;
}

unsigned SmtpSession::read_greeting(unsigned seq) {
    const Awaiting greeting(*this, PrimaryWatch::step::greeting);
    const unsigned code = read_reply(seq);
    // Replies that arrive with the greeting belong to it: read them all before HELO, so
    // that none is taken for HELO's answer.
    for (unsigned extra = 0; smtp::positive(code) && has_unasked_bytes();) {
        if (++extra > max_extra_greetings) fail<lar::InvalidServerResponseException>("Too many greetings");
        const unsigned next = read_reply(seq);
        if (!smtp::positive(next)) {
            count_greeting(false);
            return next;
        }
    }
    count_greeting(smtp::positive(code));
    return code;
}

void SmtpSession::count_greeting(bool positive) {
    // A session the primary refused holds none of its connections, whatever this end does next.
    if (held != counted::greeting) return;
    how.sessions->greeted(peer, counted_since, positive);
    held = positive ? counted::greeted : counted::no;
}

unsigned SmtpSession::send_helo(unsigned seq, const std::string& name) {
    const Awaiting answer(*this, PrimaryWatch::step::session);
    send_line(seq, "HELO " + name);
    unsigned code = read_reply(seq);
    // A line of the greeting that comes after HELO went out is still the greeting; HELO's
    // answer follows it.
    for (unsigned late = 0; code == smtp::greeting_code; code = read_reply(seq))
        if (++late > max_extra_greetings) fail<lar::InvalidServerResponseException>("Too many greetings");
    if (smtp::positive(code) && !pending.empty()) out_of_step();
    return code;
}

SmtpSession::ending SmtpSession::end_transaction(unsigned seq) {
    const clock::time_point deadline = reply_deadline();
    const Awaiting answer(*this, PrimaryWatch::step::reset);
    // Something came after the deciding answer, before RSET: only a farewell may.
    if (has_unasked_bytes()) return expect_farewell(seq, deadline, ending::closed);
    send_line(seq, "RSET");
    const unsigned code = read_reply(seq, deadline);
    if (code == smtp::greeting_code) out_of_step();
    if (smtp::positive(code)) {
        if (!has_unasked_bytes()) return ending::kept;
        return expect_farewell(seq, deadline, ending::closed_after_reset);
    }
    if (code == smtp::closing_code) return ending::closed;  // in place of RSET's answer
    // Any other refused RSET is a last word (a server that counts commands, or errors, says
    // so and closes) or a sign that the replies lag behind.
    if (closes_by(deadline)) return ending::closed;
    out_of_step();
}

SmtpSession::ending SmtpSession::expect_farewell(unsigned seq, clock::time_point deadline, ending goodbye) {
    if (read_reply(seq, deadline) != smtp::closing_code) out_of_step();
    return goodbye;  // the 421 closed the session: nothing more is said, nor waited for
}

bool SmtpSession::closes_by(clock::time_point deadline) {
    if (!pending.empty()) return false;
    if (!readable_by(deadline)) return false;  // still open
    std::string more;
    if (sock_recv(fd, more, false, std::chrono::milliseconds::zero())) return false;  // said more
    forget_closed_socket();                                                           // closed by the server
    return true;
}
