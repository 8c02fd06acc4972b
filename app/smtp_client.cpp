// The SMTP client to the primary servers: opening, borrowing and probing the session a domain's
// check uses, on the session type of smtp_session.h, and waiting in line for one at a primary
// with no room for more (primary_sessions.h).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "app/mervale.h"
#include "app/out_of_step.h"
#include "app/smtp_reply.h"
#include "lar/exception.h"
#include "lar/output.h"
#include "lar/sockets.h"

SmtpSession::settings Mervale::session_settings(PrimaryWatch::Queue check) {
    return {verbose, limits.reply_ms, limits.quit_ms, &watch, check, &sessions};
}

std::string Mervale::known_address(const server_entry& server, const server_entry& current) {
    server_entry known = server == current ? current : server;
    // A literal server's address is read from its row; a name is not looked up here.
    return known.literal ? known.resolved_address() : known.address;
}

std::string Mervale::server_standing(const server_entry& server, const std::string& address,
                                     const std::string& standing) {
    return "Server " + smtp::harmless(server.host) + " (" + address + ") is " + standing;
}

std::string Mervale::set_aside_line(const server_entry& server, const std::string& address) {
    if (address.empty()) return "";
    const std::string standing = watch.aside_text(PrimaryWatch::primary_name(address, server.port));
    if (standing.empty()) return "";
    return server_standing(server, address, standing);
}

void Mervale::log_set_aside(unsigned seq, server_entry& server) {
    const std::string line = set_aside_line(server, known_address(server, server));
    if (!line.empty()) lar::logline(seq) << line;
}

bool Mervale::descriptor_won_back(int error) {
    // Out of descriptors: kept sessions that no request uses give theirs back.
    return (error == EMFILE || error == ENFILE) && sessions.close_longest_idle();
}

int Mervale::new_socket(unsigned seq, server_entry& server) {
    for (;;) {
        const int fd = sock_create(false, false);
        if (fd > 0) return fd;
        const int error = errno;
        if (descriptor_won_back(error)) continue;
        lar::logline(seq) << "Unable to create a socket for server " << server.log_name() << ": "
                          << std::generic_category().message(error);
        return 0;
    }
}

std::string Mervale::last_known_address(const server_entry& server) {
    if (server.literal || !server.address.empty()) return known_address(server, server);
    return host_addresses.last_address(server.host);
}

std::string Mervale::lookup_crowding_line(const server_entry& server) {
    return "The lookup of server " + smtp::harmless(server.host) + " is " + PrimaryWatch::crowding_text;
}

void Mervale::look_up_names(const std::vector<server_entry>& servers, std::size_t first) {
    for (std::size_t i = 1; i < servers.size(); ++i) {
        const server_entry& server = servers[(first + i) % servers.size()];
        if (!server.literal) host_addresses.address_of(server.host);
    }
}

HostAddresses::found Mervale::resolve_server(unsigned seq, server_entry& server,
                                             std::chrono::steady_clock::duration& may_wait,
                                             PrimaryWatch::Queue check) {
    using clock = std::chrono::steady_clock;
    if (server.literal) return {server.resolved_address(), 0, false, 0};
    for (;;) {
        HostAddresses::found found = host_addresses.address_of(server.host);
        if (found.pending && may_wait > clock::duration::zero()) {
            // A name whose last address is known is worth only a brief wait for its new one.
            const clock::duration brief = std::chrono::milliseconds(limits.known_name_wait_ms);
            const clock::duration wait_for = found.address.empty() ? may_wait : std::min(may_wait, brief);
            const PrimaryWatch::Wait wait(&watch, PrimaryWatch::lookups_name, PrimaryWatch::wait_kind::patient,
                                          PrimaryWatch::step::connect, check);
            const clock::time_point began = clock::now();
            found = host_addresses.await(server.host, began + wait_for);
            may_wait -= std::min(may_wait, clock::now() - began);
        }
        // The resolver needs descriptors too: for the hosts file, for its sockets.
        if (found.address.empty() && descriptor_won_back(found.system_error)) continue;
        server.address = found.address;
        server.expires = found.expires;
        if (found.stale)
            lar::logline(seq) << "No answer from the resolver for " << smtp::harmless(server.host)
                              << ", using its last address " << found.address;
        return found;
    }
}

bool Mervale::adopt(unsigned seq, DomainData& data, SmtpSession session) {
    // Bytes on a session no request was using answer nothing asked: a stray reply, or a farewell
    // (421) before the server closed it while idle.
    if (!session.is_open() || session.has_unasked_bytes()) return false;
    session.carry_checks_of(data.queue);
    data.session = std::move(session);
    try {
        if (data.session.probe(seq)) return true;
    } catch (const smtp::OutOfStep&) {
        // Closed, and nothing it said counts: another session may serve the check.
    }
    data.session.close();
    return false;
}

Mervale::opening Mervale::open_session(unsigned seq, DomainData& data, server_entry& candidate,
                                       const std::string& address, PrimarySessions::Turn& turn) {
    const int fd = new_socket(seq, candidate);
    if (fd == 0) return opening::stop;  // no server can be tried without a descriptor
    SmtpSession session(fd, session_settings(data.queue));
    try {
        // Counted among the sessions held there before it connects: the room promised to the
        // check is the session's from then on.
        session.count_at(address, candidate.port);
        turn.counted();
        if (!session.connect(address, candidate.port, limits.connect_ms)) {
            log_set_aside(seq, candidate);  // when it was late
            return opening::failed;
        }
        const unsigned greeting = session.read_greeting(seq);
        if (!smtp::positive(greeting)) {
            lar::logline(seq) << "Received wrong SMTP prompt from server " << candidate.log_name();
            return greeting == smtp::closing_code ? opening::refused : opening::failed;
        }
        if (!smtp::positive(session.send_helo(seq, helo_for(session)))) {
            lar::logline(seq) << "Error sending HELO to server " << candidate.log_name();
            return opening::failed;
        }
        data.session = std::move(session);
        // A server that greets and then fails the probe is not connected to again until the
        // next request, nor the servers after it; it is current all the same (connect_server
        // makes the server of a session current).
        if (data.session.probe(seq)) return opening::session;
        data.session.close();
        data.set_current(candidate);
        return opening::stop;
    } catch (const smtp::OutOfStep&) {
        // The session is closed. The server did answer: it is the one a route names.
        data.set_current(candidate);
        throw;
    } catch (const lar::SocketException&) {
        lar::logline(seq) << "Unable to connect to server " << candidate.log_name();
        log_set_aside(seq, candidate);
        return opening::failed;
    }
}

Mervale::after_refusal Mervale::refusal_at(const std::string& primary, unsigned connects, when_no_room no_room) {
    // With nothing of the helper's there, the primary has no room for anybody, and cannot be
    // asked; but for one that may count the helper's last session yet. While the helper holds any
    // there, it has no room for this check, which is to wait for one of them, not be skipped: its
    // connections may all be taken by the helper's checks (Exim's smtp_accept_max, taken by checks
    // a tarpit holds) or sessions (a cap per client).
    const std::chrono::milliseconds counted_after_close(room_made_wait_ms);
    const PrimarySessions::held there = sessions.refused(primary);
    const bool held = there.greeted + there.greeting != 0;
    const bool just_closed = there.closing != 0;
    after_refusal after;
    if (!held && !just_closed) {
        after.next = after_refusal::next_server;
        return after;
    }
    if (no_room == when_no_room::give_up) {
        after.next = after_refusal::no_room;
        return after;
    }
    // With nothing else of the helper's there, none may come free but those the checks after it
    // open: the check connects once more when the primary has counted the last one gone, or, having
    // connected all it may, waits for one of those.
    if (just_closed && !held && connects < max_connects_per_server)
        after.connect_again_at = *there.greeted_closed + counted_after_close;
    // Greeted, the sessions awaiting their greeting show a primary that answers and has no room;
    // refused too, one that cannot be asked.
    if (there.greeted == 0 && !just_closed) after.what = PrimarySessions::waiting::greetings;
    return after;
}

Mervale::in_line Mervale::in_line_now(PrimarySessions::Turn::news news) {
    switch (news) {
        case PrimarySessions::Turn::news::session:
            return in_line::session;
        case PrimarySessions::Turn::news::room:
            return in_line::connect;
        case PrimarySessions::Turn::news::none:
            break;
    }
    return in_line::nothing_yet;
}

Mervale::attempt Mervale::session_at(unsigned seq, DomainData& data, server_entry& candidate,
                                     const std::string& address, when_no_room no_room) {
    using clock = std::chrono::steady_clock;
    using waiting = PrimarySessions::waiting;
    const std::string primary = PrimaryWatch::primary_name(address, candidate.port);
    const std::string no_room_line = server_standing(candidate, address, refusing_text);
    // In line from now on, in the order the checks came: one that comes later connects only once
    // this one has, or waits. Or a session standing idle there, handed to it at once.
    PrimarySessions::Turn turn(sessions, primary, waiting::room);
    std::optional<clock::time_point> deadline, connect_again_at;
    clock::time_point refused_at{};
    unsigned connects = 0;
    in_line next = in_line_now(turn.look(true, false));
    for (;;) {
        waiting wanted = waiting::room;
        switch (next) {
            case in_line::session:
                if (adopt(seq, data, turn.take_handed())) return attempt::session;
                break;  // another, or the line
            case in_line::connect: {
                ++connects;
                turn.step_out();
                switch (open_session(seq, data, candidate, address, turn)) {
                    case opening::session:
                        return attempt::session;
                    case opening::failed:
                        return attempt::next_server;
                    case opening::stop:
                        return attempt::stop;
                    case opening::refused:
                        break;
                }
                refused_at = clock::now();
                const after_refusal after = refusal_at(primary, connects, no_room);
                if (after.next == after_refusal::next_server) return attempt::next_server;
                if (after.next == after_refusal::no_room) {
                    data.refused_for_room = no_room_line;
                    return attempt::next_server;
                }
                wanted = after.what;
                connect_again_at = after.connect_again_at;
                break;
            }
            case in_line::nothing_yet:
                if (no_room == when_no_room::give_up) {
                    data.refused_for_room = no_room_line;
                    return attempt::next_server;
                }
                break;
            case in_line::cannot_be_asked:
                return attempt::next_server;
            case in_line::set_aside:
                log_set_aside(seq, candidate);
                return attempt::next_server;
            case in_line::no_room:
                data.refused_for_room = no_room_line;
                return attempt::next_server;
        }
        turn.rejoin(wanted, connects < max_connects_per_server);
        if (no_room == when_no_room::give_up) {
            // No verdict waits on the session: only a session at hand, or room at once.
            next = in_line_now(turn.look(true, connects != 0));
            continue;
        }
        if (!deadline) deadline = clock::now() + std::chrono::milliseconds(limits.domain_wait_ms);
        next = wait_in_line(turn, primary, data.queue, *deadline, connect_again_at, refused_at, connects != 0);
        if (next == in_line::connect) connect_again_at.reset();
    }
}

Mervale::in_line Mervale::wait_in_line(PrimarySessions::Turn& turn, const std::string& primary,
                                       PrimaryWatch::Queue check, std::chrono::steady_clock::time_point deadline,
                                       std::optional<std::chrono::steady_clock::time_point> may_connect_at,
                                       std::chrono::steady_clock::time_point refused_at, bool turned_away) {
    using clock = std::chrono::steady_clock;
    using waiting = PrimarySessions::waiting;
    std::optional<PrimaryWatch::Wait> counted;
    std::optional<waiting> counted_for;
    for (;;) {
        const waiting what = turn.what();
        if (counted_for != what) {
            // A greeting is waited for as one is, its silence telling; room patiently: the
            // sessions that hold it tell of the primary's silence themselves.
            const bool greetings = what == waiting::greetings;
            counted.reset();
            counted.emplace(&watch, primary,
                            greetings ? PrimaryWatch::wait_kind::telling : PrimaryWatch::wait_kind::patient,
                            greetings ? PrimaryWatch::step::greeting : PrimaryWatch::step::connect, check);
            counted_for = what;
        }
        // Refused right after a session of the helper's there closed, the check waits for the
        // primary to count that one gone, whatever room it has shown, and those after it with it.
        const in_line news = in_line_now(turn.look(!may_connect_at, turned_away));
        if (news != in_line::nothing_yet) return news;
        const clock::time_point now = clock::now();
        if (may_connect_at && now >= *may_connect_at) return in_line::connect;
        if (watch.given_up(*counted)) return in_line::set_aside;
        if (now >= deadline) return in_line::no_room;
        clock::time_point until = std::min(deadline, now + PrimaryWatch::look_step);
        if (may_connect_at) until = std::min(until, *may_connect_at);
        if (what == waiting::greetings) {
            // Greeted, they have turned the turn to wait for room (PrimarySessions::greeted).
            const PrimarySessions::held there = sessions.held_at(primary);
            // Sessions opened since the refusal had no part in it: a primary that refuses every
            // session would otherwise keep the checks of a steady stream of requests waiting on
            // each other.
            if (!there.greeting_since || *there.greeting_since >= refused_at) return in_line::cannot_be_asked;
            until = std::min(until, now + std::chrono::milliseconds(greetings_look_ms));
        }
        turn.wait_until(until);
    }
}

bool Mervale::connect_server(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers) {
    return connect_server(seq, domain, servers, when_no_room::wait);
}

bool Mervale::connect_server(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers,
                             when_no_room no_room) {
    DomainData& data = *domain;
    data.session.close();
    data.refused_for_room.clear();
    if (servers.empty()) return false;

    std::size_t start = 0;
    while (start < servers.size() && !(servers[start] == data.current)) ++start;
    if (start == servers.size()) {
        data.set_current(servers.front());
        start = 0;
    }
    look_up_names(servers, start);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        // The current server keeps its resolved address from one request to the next.
        server_entry candidate = servers[(start + i) % servers.size()];
        if (candidate == data.current) candidate = data.current;
        const HostAddresses::found resolved = resolve_server(seq, candidate, data.lookups_left, data.queue);
        const std::string& address = resolved.address;
        if (address.empty()) {
            lar::logline line(seq);
            line << "Unable to resolve server name " << smtp::harmless(candidate.host);
            if (resolved.system_error != 0) line << ": " << std::generic_category().message(resolved.system_error);
            continue;
        }
        // A server that did not answer in time is not asked until its set-aside time is up.
        PrimaryWatch::Leave leave = watch.ask(PrimaryWatch::primary_name(address, candidate.port));
        if (!leave.granted()) {
            lar::logline(seq) << server_standing(candidate, address, leave.refusal());
            continue;
        }
        switch (session_at(seq, data, candidate, address, no_room)) {
            case attempt::session:
                data.set_current(candidate);
                data.retry = std::move(leave);
                return true;
            case attempt::next_server:
                continue;
            case attempt::stop:
                return false;
        }
    }
    return false;
}

bool Mervale::check_connection(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers) {
    return check_connection(seq, domain, servers, when_no_room::wait);
}

bool Mervale::check_connection(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers,
                               when_no_room no_room) {
    DomainData& data = *domain;
    data.close_session_unless_listed(servers);
    // Bytes on a kept connection before this request has sent anything answer nothing it
    // asked: a stray reply, or a farewell (421) before the server closed it while idle.
    // Such a connection is stale and replaced, as one that fails the probe.
    if (data.session.has_unasked_bytes()) data.session.close();
    // A kept session to a server set aside is not waited on (the next servers are tried);
    // once its time is up, its probe may be the one retry.
    PrimaryWatch::Leave leave;
    if (data.session.is_open()) {
        leave = watch.ask(data.session.primary());
        if (!leave.granted()) data.session.close();
    }
    if (data.session.probe(seq)) {
        data.retry = std::move(leave);
        return true;
    }
    leave = PrimaryWatch::Leave();
    // One pass over the server list per request.
    if (connect_server(seq, domain, servers, no_room)) return true;
    data.session.close();
    return false;
}
