// The SMTP client to the primary servers: opening and probing the one kept session of each
// served domain, on the session type of smtp_session.h.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "app/mervale.h"
#include "app/out_of_step.h"
#include "app/smtp_reply.h"
#include "lar/exception.h"
#include "lar/output.h"
#include "lar/sockets.h"

SmtpSession::settings Mervale::session_settings(PrimaryWatch::Queue check) {
    return {verbose, limits.reply_ms, limits.quit_ms, &watch, check};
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

bool Mervale::make_room(unsigned seq, const std::string& primary, const PrimaryWatch::own_sessions& own,
                        room_making& room) {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> made = own.greeted_closed;
    if (own.greeted != 0) {
        SmtpSession taken = idle_sessions.take_idle_to(primary);
        if (taken.is_open()) {
            // A server counts a connection until its end is closed: the check connects again only then.
            taken.quit(seq, true);
            made = clock::now();
        }
    }
    if (!made) return false;
    const clock::time_point counted_by = *made + std::chrono::milliseconds(room_made_wait_ms);
    if (counted_by <= clock::now()) return false;
    room = room_making{primary, counted_by};
    return true;
}

bool Mervale::paused_for_room(const std::string& primary, room_making& room) {
    using clock = std::chrono::steady_clock;
    // Exim counts a connection until it has reaped the process that served it, a moment after it
    // closed. The last pause ends with the wait, and the check connects once more then.
    const clock::duration left = room.counted_by - clock::now();
    if (left <= clock::duration::zero()) return false;
    const PrimaryWatch::Wait counted(&watch, primary, PrimaryWatch::wait_kind::patient);
    std::this_thread::sleep_for(std::min<clock::duration>(room.pause, left));
    room.pause *= 2;
    return true;
}

Mervale::after_refusal Mervale::after_no_room(unsigned seq, const std::string& primary, room_making& room,
                                              PrimaryWatch::Queue check) {
    using clock = std::chrono::steady_clock;
    // Once room is made there, only the wait for the primary to count it decides.
    if (room.primary == primary)
        return paused_for_room(primary, room) ? after_refusal::connect_again : after_refusal::no_room;
    std::optional<PrimaryWatch::Wait> greetings;
    const clock::time_point refused = clock::now();
    const clock::time_point deadline = refused + std::chrono::milliseconds(limits.connect_ms + limits.reply_ms);
    for (;;) {
        const PrimaryWatch::own_sessions own = watch.sessions_at(primary);
        if (make_room(seq, primary, own, room)) return after_refusal::connect_again;
        if (own.greeted != 0) return after_refusal::no_room;
        // Sessions opened since the refusal had no part in it: a primary that refuses every session
        // would otherwise keep the checks of a steady stream of requests waiting on each other.
        if (!own.greeting_since || *own.greeting_since >= refused) return after_refusal::cannot_be_asked;
        // Only sessions awaiting their greeting: greeted, they show a primary that answers and has
        // no room; refused, or silent until a limit runs out, one that cannot be asked. Waited for
        // as a greeting is.
        if (!greetings)
            greetings.emplace(&watch, primary, PrimaryWatch::wait_kind::telling, PrimaryWatch::step::greeting,
                              check);
        if (watch.given_up(*greetings) || clock::now() >= deadline) return after_refusal::cannot_be_asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(greetings_look_ms));
    }
}

bool Mervale::descriptor_won_back(int error) {
    // Out of descriptors: kept sessions that no request uses give theirs back.
    return (error == EMFILE || error == ENFILE) && idle_sessions.close_longest_idle();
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

bool Mervale::connect_server(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers) {
    return connect_server(seq, domain, servers, when_no_room::make_room);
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
    room_making room;  // made once per check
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
        const int fd = new_socket(seq, candidate);
        if (fd == 0) return false;  // no server can be tried without a descriptor
        SmtpSession session(fd, session_settings(data.queue));
        try {
            if (!session.connect(address, candidate.port, limits.connect_ms)) {
                log_set_aside(seq, candidate);  // when it was late
                continue;
            }
            const unsigned greeting = session.read_greeting(seq);
            if (!smtp::positive(greeting)) {
                lar::logline(seq) << "Received wrong SMTP prompt from server " << candidate.log_name();
                // A primary that refuses one more session while the helper holds any there has
                // no room for it (Exim's smtp_accept_max, 20 for all clients, taken by checks a
                // tarpit holds; its smtp_accept_max_per_host, taken by the helper's idle
                // sessions): the check is to wait, not to be skipped. A session of the helper's
                // standing idle to it makes room when given up.
                if (greeting == smtp::closing_code) {
                    const after_refusal next = no_room == when_no_room::make_room
                                                   ? after_no_room(seq, session.primary(), room, data.queue)
                                                   : after_refusal::no_room;
                    switch (next) {
                        case after_refusal::connect_again:
                            --i;  // the same server once more
                            continue;
                        case after_refusal::no_room:
                            data.refused_for_room = server_standing(candidate, address, refusing_text);
                            break;
                        case after_refusal::cannot_be_asked:
                            break;
                    }
                }
                continue;
            }
            if (!smtp::positive(session.send_helo(seq, helo_for(session)))) {
                lar::logline(seq) << "Error sending HELO to server " << candidate.log_name();
                continue;
            }
        } catch (const smtp::OutOfStep&) {
            // The session is closed. The server did answer: it is the one a route names.
            data.set_current(candidate);
            throw;
        } catch (const lar::SocketException&) {
            lar::logline(seq) << "Unable to connect to server " << candidate.log_name();
            log_set_aside(seq, candidate);
            continue;
        }
        data.set_current(candidate);
        data.session = std::move(session);
        data.retry = std::move(leave);
        return true;
    }
    return false;
}

bool Mervale::check_connection(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers) {
    return check_connection(seq, domain, servers, when_no_room::make_room);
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
    // One pass over the server list per request: a server that greets and then fails the
    // probe is not reconnected to again until the next request.
    if (connect_server(seq, domain, servers, no_room) && data.session.probe(seq)) return true;
    data.session.close();
    return false;
}
