// The NEW request: is this address one of a served domain's, and where does its mail go.

#include <chrono>
#include <exception>

#include "app/mervale.h"
#include "app/no_room.h"
#include "app/out_of_step.h"
#include "app/smtp_reply.h"
#include "cgp/address/address.h"
#include "lar/exception.h"
#include "lar/output.h"

namespace {

// The line of the handler's database failure text, kept as the mail server's
// administrators know it.
constexpr const char* database_failure_text = "Temporary internal error line 131: ";
constexpr const char* internal_failure_text = "Temporary internal error: ";
// After why the helper has no room for a check now, as its full queue says it.
constexpr const char* no_room_text = ", try again in a few seconds.";

constexpr int code_failure = cgp::ext_auth_failure;
constexpr int code_error = cgp::ext_auth_error;
constexpr int code_routed = cgp::ext_auth_routed;

void log_out_of_step(unsigned seq, DomainData& data, const char* consequence) {
    lar::logline(seq) << "Server " << data.current.log_name() << " answered out of step, " << consequence;
}

cgp::ext_auth_result routed_to(const std::pair<std::string, std::string>& address, server_entry& route) {
    // Resolved by the request already: a name is not looked up again here.
    const std::string& route_address = route.literal ? route.resolved_address() : route.address;
    if (route_address.empty())
        return {code_failure, "Unable to resolve the address of server " + smtp::harmless(route.host)};
    return {code_routed,
            address.first + "%" + address.second + "@" + route_address + "." + std::to_string(route.port) + ".via"};
}

}  // namespace

cgp::ext_auth_result Mervale::on_new(unsigned seq, const std::string& address, const std::string& rest) {
    if (!rest.empty() && rest != "[MAIL]") return cgp::ext_auth_result(code_error, "Mail relaying only");
    if (address.find('@') == std::string::npos)
        return cgp::ext_auth_result(code_error, "Unqualified email address");
    const std::pair<std::string, std::string> parts = cgp::split_address(address);
    const std::string& domain_name = parts.second;

    try {
        const std::vector<server_entry> servers = servers_of(domain_name);
        if (servers.empty()) return cgp::ext_auth_result(code_error, "We do not serve " + domain_name + " domain");
        DomainHold domain(*this, domain_name, servers.front());
        server_entry route;
        if (!verify_address(seq, parts, servers, domain.handle, route))
            return cgp::ext_auth_result(code_error, "Username not found");
        return routed_to(parts, route);
    } catch (const smtp::NoRoom& no_room) {
        // No place left for it now: the mail server asks again, as when the queue is full.
        lar::logline(seq) << no_room.what();
        return cgp::ext_auth_result(code_failure, std::string(no_room.what()) + no_room_text);
    } catch (const sqlite3x::database_error& error) {
        return cgp::ext_auth_result(code_failure, std::string(database_failure_text) + error.what());
    } catch (const std::exception& error) {
        // The mail server asks again later; a request thread must never end the program.
        return cgp::ext_auth_result(code_failure, std::string(internal_failure_text) + error.what());
    }
}

bool Mervale::verify_address(unsigned seq, const std::pair<std::string, std::string>& address,
                             const std::vector<server_entry>& servers, ptr<DomainData>& domain,
                             server_entry& route) {
    DomainData& data = *domain;
    const std::string email = address.first + "@" + address.second;
    const DomainUse use(*this, seq, address.second, data, servers);
    if (!use.held()) {
        // A primary that stops answering holds its domain's check for its whole time limit;
        // requests queued behind it must not fill the helper's queue meanwhile. What the
        // cache knows still answers: only the read, nothing is written without the lock.
        bool negative = false;
        if (cached_verdict(email, negative)) {
            if (!cached_answer(seq, negative)) return false;
        } else if (!use.no_room().empty()) {
            throw smtp::NoRoom(use.no_room(), 0);
        } else if (!use.domain_set_aside().empty()) {
            lar::logline(seq) << use.domain_set_aside() << ", address not verified";
        } else {
            for (const std::string& line : use.servers_set_aside()) lar::logline(seq) << line;
            if (use.servers_set_aside().empty()) {
                lar::logline(seq) << "Another request is still checking domain " << address.second
                                  << ", address not verified";
            } else {
                lar::logline(seq) << "Unable to find a valid connection for domain " << address.second;
            }
        }
        route = data.current_copy();
        if (!listed(servers, route)) route = servers.front();
        std::chrono::steady_clock::duration answered_at_once{};  // no lookup waited for
        resolve_server(seq, route, answered_at_once);
        return true;
    }
    // The route is taken under the lock, resolved anew when its address is too old.
    auto routed = [this, seq, &data, &route] {
        resolve_server(seq, data.current, data.lookups_left, data.queue);
        data.publish_current();
        route = data.current;
        return true;
    };

    bool negative = false;
    if (cached_verdict(email, negative)) {
        ++data.verdicts_given;
        if (!cached_answer(seq, negative)) return false;
        // A route names only a server still listed for the domain.
        data.close_session_unless_listed(servers);
        if (!data.session.is_open()) {
            lar::logline(seq) << "Testing IP for domain " << address.second;
            try {
                // The verdict is known: the session is for the domain's next check, and this request
                // neither makes room for it nor waits for room.
                if (!check_connection(seq, domain, servers, when_no_room::give_up))
                    lar::logline(seq) << "Unable to find a valid connection for domain " << address.second;
            } catch (const smtp::OutOfStep&) {
                log_out_of_step(seq, data, "session closed");
            }
        }
        return routed();
    }

    lar::logline(seq) << "Address not found in cache or cache expired, verifying with server.";
    switch (ask_primary(seq, address.second, email, domain, servers)) {
        case verdict::unchecked:
            return routed();
        case verdict::known:
            ++data.verdicts_given;
            cache_verdict(email, false);
            return routed();
        case verdict::unknown:
            ++data.verdicts_given;
            cache_verdict(email, true);
            return false;
    }
    return routed();
}

bool Mervale::cached_answer(unsigned seq, bool negative) {
    lar::logline(seq) << (negative ? "Address found unknown in cache" : "Address found known in cache");
    return !negative;
}

Mervale::verdict Mervale::ask_primary(unsigned seq, const std::string& domain_name, const std::string& email,
                                      ptr<DomainData>& domain, const std::vector<server_entry>& servers) {
    DomainData& data = *domain;
    SmtpSession& session = data.session;
    // A session that has carried its share of checks, or of refusals, says goodbye before
    // it is asked more.
    auto retire_if_spent = [&session, seq] {
        if (session.is_open() &&
            (session.checks() >= max_checks_per_session || session.refusals() >= max_refusals_per_session))
            session.quit(seq, true);  // the server has let go of it once it has closed its end
    };
    unsigned refused_before = 0;  // refusals of RCPT on the session before this check's
    try {
        unsigned mail_code = 0;
        for (;;) {
            if (!check_connection(seq, domain, servers)) {
                // Its primary answers, and would give a verdict once it has room: the mail
                // server asks again, as when the helper has none.
                if (!data.refused_for_room.empty()) throw smtp::NoRoom(data.refused_for_room, 0);
                lar::logline(seq) << "Unable to find a valid connection for domain " << domain_name;
                return verdict::unchecked;
            }
            // A kept session closed in answer to MAIL: the check is made once more on a new
            // one, which has then carried one probe only.
            const bool kept = session.checks() > 1;
            mail_code = session.send_command(seq, "MAIL FROM: <>");
            if (mail_code != smtp::closing_code || !kept) break;
        }
        if (!smtp::positive(mail_code)) {
            // Without an accepted sender the answer to RCPT says nothing about the address.
            lar::logline(seq) << "Server " << data.current.log_name() << " refused MAIL FROM with " << mail_code
                              << ", address not verified";
            if (session.is_open()) session.send_command(seq, "RSET");
            retire_if_spent();
            return verdict::unchecked;
        }
        refused_before = session.refusals();
        const unsigned rcpt_code = session.send_deciding_command(seq, "RCPT TO: <" + email + ">");
        watch.check_answered(PrimaryWatch::queue_name(domain_name));
        const std::optional<smtp::EnhancedStatus> status = smtp::enhanced_status(session.last_reply().front());
        // After 421 the session is closed: nothing more is said on it.
        const SmtpSession::ending ending = session.is_open() ? session.end_transaction(seq)
                                                             : SmtpSession::ending::closed;
        retire_if_spent();

        const unsigned reply_class = rcpt_code / 100;
        if (reply_class == 4) return verdict::unchecked;
        if (smtp::refusal_is_no_verdict(rcpt_code, status)) {
            // The client, its HELO, the null sender, the dialogue itself or a lack of room
            // refused: nothing said of whether the mailbox exists.
            lar::logline(seq) << "Server " << data.current.log_name() << " refused RCPT TO with " << rcpt_code
                              << (status ? " " + status->text() : std::string()) << ", address not verified";
            return verdict::unchecked;
        }
        if (reply_class != 2) return verdict::unknown;
        return ending == SmtpSession::ending::closed ? verdict::unchecked : verdict::known;
    } catch (const smtp::OutOfStep&) {
        log_out_of_step(seq, data, "address not verified");
        return verdict::unchecked;
    } catch (const lar::SocketException&) {
        // The session, when broken, is already closed.
        lar::logline(seq) << "Error during communication with server " << data.current.log_name();
        // A primary that answered other checks meanwhile is not set aside for it: one lookup
        // behind this domain alone hangs (its policy service's, its quota's), and the domain is.
        // Not after a refusal on the same session: tarpits answer each refusal of a session later
        // than the one before (Courier 8 s, then 16 s; recipes that count them, 20 s and 10 s
        // more for each), and the domain's next check, on a new session, is answered in time.
        if (session.ran_out_at(PrimaryWatch::step::deciding) && refused_before == 0 &&
            set_aside_line(data.current, known_address(data.current, data.current)).empty()) {
            const std::string queue = PrimaryWatch::queue_name(domain_name);
            watch.check_unanswered(queue);
            lar::logline(seq) << "Domain " << domain_name << " is " << watch.aside_text(queue);
        }
        log_set_aside(seq, data.current);  // when it stopped answering
        return verdict::unchecked;
    }
}
