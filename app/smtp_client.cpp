// The SMTP client to the primary servers: reading whole replies, sending commands, opening
// and probing the one kept connection of each served domain.

#include <algorithm>
#include <chrono>

#include "app/mervale.h"
#include "app/out_of_step.h"
#include "app/smtp_reply.h"
#include "cgp/address/address.h"
#include "lar/exception.h"
#include "lar/output.h"
#include "lar/socket_wait.h"
#include "lar/sockets.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Descriptors up to this one are never an SMTP session (standard streams and spare).
constexpr int last_reserved_descriptor = 3;
// Preliminary (1yz) replies skipped before a reply that counts.
constexpr unsigned max_preliminary_replies = 10;
// The code of a greeting: it opens a session and answers no command.
constexpr unsigned greeting_code = 220;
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

// Closes a session that can no longer be trusted and reports why.
template <class Failure>
[[noreturn]] void break_session(int& fd, std::string& pending, const char* why) {
    sock_close(fd);
    pending.clear();
    throw Failure(why, 0);
}

// The session's replies no longer answer its commands one for one.
[[noreturn]] void out_of_step(int& fd, std::string& pending) {
    break_session<smtp::OutOfStep>(fd, pending, "Reply out of step with the commands");
}

// True when bytes of the session wait to be read: received and not yet taken, or queued
// in the socket (its end or an error count as well). Does not wait.
bool bytes_waiting(int fd, const std::string& pending) {
    return !pending.empty() || !sock_wait_readable(fd, 0);
}

// Takes the next text line of the session into line, receiving more bytes until the
// deadline when pending holds no whole line.
void next_line(int& fd, std::string& pending, std::string& line, clock_type::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
    try {
        sock_read_line(fd, line, pending, true, std::max(left, std::chrono::milliseconds::zero()));
    } catch (const lar::SocketException&) {
        fd = 0;  // the socket layer has closed it (peer closed, error, time limit, endless line)
        pending.clear();
        throw;
    }
}

}  // namespace

const std::string& server_entry::resolved_address() {
    if (literal) return host;
    const std::time_t now = std::time(nullptr);
    if (!address.empty() && expires > now) return address;
    address.clear();
    ptr<sock_host_entry> entry = sock_resolve(host, false);
    if (!entry.is_null()) {
        address = entry->first_address();
        expires = now + address_lifetime_seconds;
    }
    return address;
}

unsigned Mervale::read_reply(unsigned seq, int& fd, std::string& pending) {
    if (fd <= last_reserved_descriptor) throw lar::SocketException("Invalid Socket", 0);
    const clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(limits.reply_ms);
    smtp::ReplyParser reply;
    std::string line;
    for (unsigned preliminary = 0;;) {
        next_line(fd, pending, line, deadline);
        const smtp::ReplyParser::state state = reply.add_line(line);
        if (state == smtp::ReplyParser::state::more) continue;
        if (verbose) lar::logline(seq) << "SMTP < " << loggable(reply.lines());
        if (state == smtp::ReplyParser::state::malformed)
            break_session<lar::InvalidServerResponseException>(fd, pending, "Malformed reply from server");
        if (reply.code() >= 200) return reply.code();
        if (++preliminary > max_preliminary_replies)
            break_session<lar::InvalidServerResponseException>(fd, pending, "Too many preliminary replies");
        reply.reset();
    }
}

void Mervale::send_line(unsigned seq, int& fd, std::string& pending, const std::string& line) {
    try {
        sock_send(fd, line, true, true, std::chrono::milliseconds(limits.reply_ms));
    } catch (const lar::SocketException&) {
        fd = 0;  // the socket layer has closed it
        pending.clear();
        throw;
    }
    if (verbose) lar::logline(seq) << "SMTP > " << smtp::harmless(line);
}

unsigned Mervale::send_command(unsigned seq, int& fd, std::string& pending, const std::string& line) {
    if (fd <= last_reserved_descriptor) throw lar::SocketException("Invalid Socket", 0);
    // Whatever came unasked would be read as this command's answer, and every later reply
    // as the answer to the command before it.
    if (bytes_waiting(fd, pending)) out_of_step(fd, pending);
    send_line(seq, fd, pending, line);
    const unsigned code = read_reply(seq, fd, pending);
    if (code == greeting_code || !pending.empty()) out_of_step(fd, pending);
    return code;
}

void Mervale::end_transaction(unsigned seq, int& fd, std::string& pending) {
    if (!smtp::positive(send_command(seq, fd, pending, "RSET")) || bytes_waiting(fd, pending))
        out_of_step(fd, pending);
}

unsigned Mervale::read_greeting(unsigned seq, int& fd, std::string& pending) {
    const unsigned code = read_reply(seq, fd, pending);
    // Replies that arrive with the greeting belong to it: read them all before HELO, so
    // that none is taken for HELO's answer.
    for (unsigned extra = 0; smtp::positive(code) && bytes_waiting(fd, pending);) {
        if (++extra > max_extra_greetings)
            break_session<lar::InvalidServerResponseException>(fd, pending, "Too many greetings");
        const unsigned next = read_reply(seq, fd, pending);
        if (!smtp::positive(next)) return next;
    }
    return code;
}

unsigned Mervale::send_helo(unsigned seq, int& fd, std::string& pending) {
    if (fd <= last_reserved_descriptor) throw lar::SocketException("Invalid Socket", 0);
    send_line(seq, fd, pending, "HELO " + cgp::domain_name());
    unsigned code = read_reply(seq, fd, pending);
    // A line of the greeting that comes after HELO went out is still the greeting; HELO's
    // answer follows it.
    for (unsigned late = 0; code == greeting_code; code = read_reply(seq, fd, pending))
        if (++late > max_extra_greetings)
            break_session<lar::InvalidServerResponseException>(fd, pending, "Too many greetings");
    if (smtp::positive(code) && !pending.empty()) out_of_step(fd, pending);
    return code;
}

bool Mervale::connect_server(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers) {
    DomainData& data = *domain;
    data.close_session();
    if (servers.empty()) return false;

    std::size_t start = 0;
    while (start < servers.size() && !(servers[start] == data.current)) ++start;
    if (start == servers.size()) {
        data.set_current(servers.front());
        start = 0;
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // The current server keeps its resolved address from one request to the next.
        server_entry candidate = servers[(start + i) % servers.size()];
        if (candidate == data.current) candidate = data.current;
        const std::string address = candidate.resolved_address();
        if (address.empty()) {
            lar::logline(seq) << "Unable to resolve server name " << smtp::harmless(candidate.host);
            continue;
        }
        int fd = sock_create(false, false);
        if (fd <= 0) {
            lar::logline(seq) << "Unable to connect to server " << candidate.host << " (" << address << ")";
            continue;
        }
        std::string pending;
        try {
            if (!sock_connect(fd, sock_make_address(address, candidate.port, false), false,
                              std::chrono::milliseconds(limits.connect_ms))) {
                sock_close(fd);
                continue;
            }
            if (!smtp::positive(read_greeting(seq, fd, pending))) {
                lar::logline(seq) << "Received wrong SMTP prompt from server " << candidate.host << " ("
                                  << address << ")";
                sock_close(fd);
                continue;
            }
            if (!smtp::positive(send_helo(seq, fd, pending))) {
                lar::logline(seq) << "Error sending HELO to server " << candidate.host << " (" << address << ")";
                sock_close(fd);
                continue;
            }
        } catch (const smtp::OutOfStep&) {
            // The session is closed. The server did answer: it is the one a route names.
            data.set_current(candidate);
            throw;
        } catch (const lar::SocketException&) {
            lar::logline(seq) << "Unable to connect to server " << candidate.host << " (" << address << ")";
            sock_close(fd);  // 0 already when the session broke and was closed
            continue;
        }
        data.set_current(candidate);
        data.socket = fd;
        data.pending = pending;
        return true;
    }
    return false;
}

namespace {

// Sends NOOP on the domain's session; true when it answers 2xx. A broken session has been
// closed and its descriptor set to 0; one out of step raises smtp::OutOfStep.
bool probe(Mervale& client, unsigned seq, DomainData& data) {
    if (data.socket == 0) return false;
    try {
        return smtp::positive(client.send_command(seq, data.socket, data.pending, "NOOP"));
    } catch (const smtp::OutOfStep&) {
        throw;
    } catch (const lar::SocketException&) {
        return false;
    }
}

}  // namespace

bool Mervale::check_connection(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers) {
    DomainData& data = *domain;
    // Bytes on a kept connection before this request has sent anything answer nothing it
    // asked: a stray reply, or a farewell (421) before the server closed it while idle.
    // Such a connection is stale and replaced, as one that fails the probe.
    if (data.socket != 0 && bytes_waiting(data.socket, data.pending)) data.close_session();
    if (probe(*this, seq, data)) return true;
    // One pass over the server list per request: a server that greets and then fails the
    // probe is not reconnected to again until the next request.
    if (connect_server(seq, domain, servers) && probe(*this, seq, data)) return true;
    data.close_session();
    return false;
}
