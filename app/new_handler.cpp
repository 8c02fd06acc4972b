// The NEW request: is this address one of a served domain's, and where does its mail go.

#include <atomic>
#include <chrono>

#include "app/mervale.h"
#include "app/out_of_step.h"
#include "app/smtp_reply.h"
#include "cgp/address/address.h"
#include "lar/exception.h"
#include "lar/output.h"
#include "lar/sockets.h"

namespace {

// The line of the handler's database failure text, kept as the mail server's
// administrators know it.
constexpr const char* database_failure_text = "Temporary internal error line 131: ";

constexpr int code_failure = cgp::ext_auth_failure;
constexpr int code_error = cgp::ext_auth_error;
constexpr int code_routed = cgp::ext_auth_routed;

// Closes the session that the holder of the domain's lock used, when the helper has been
// told to quit meanwhile: no session may outlive the last reply. Lives inside the lock.
class CloseOnQuit {
public:
    CloseOnQuit(const std::atomic<bool>& quitting, DomainData& data) : quitting(quitting), data(data) {}
    ~CloseOnQuit() {
        if (quitting) data.close_session();
    }
    CloseOnQuit(const CloseOnQuit&) = delete;
    CloseOnQuit& operator=(const CloseOnQuit&) = delete;

private:
    const std::atomic<bool>& quitting;
    DomainData& data;
};

void log_out_of_step(unsigned seq, DomainData& data, const char* consequence) {
    lar::logline(seq) << "Server " << data.current.host << " (" << data.current.resolved_address()
                      << ") answered out of step, " << consequence;
}

}  // namespace

cgp::ext_auth_result Mervale::on_new(unsigned seq, const std::string& address, const std::string& rest) {
    if (!rest.empty() && rest != "[MAIL]") return cgp::ext_auth_result(code_error, "Mail relaying only");
    if (address.find('@') == std::string::npos)
        return cgp::ext_auth_result(code_error, "Unqualified email address");
    const std::pair<std::string, std::string> parts = cgp::split_address(address);
    const std::string& domain_name = parts.second;

    ptr<DomainData> domain;
    try {
        const std::vector<server_entry> servers = servers_of(domain_name);
        if (servers.empty())
            return cgp::ext_auth_result(code_error, "We do not serve " + domain_name + " domain");
        acquire_domain(domain_name, servers.front(), domain);
        server_entry route;
        const bool exists = verify_address(seq, parts, servers, domain, route);

        cgp::ext_auth_result result(code_error, "Username not found");
        if (exists) {
            const std::string& route_address = route.resolved_address();
            if (route_address.empty())
                result = cgp::ext_auth_result(code_failure, "Unable to resolve the address of server " +
                                                                smtp::harmless(route.host));
            else
                result = cgp::ext_auth_result(code_routed, parts.first + "%" + domain_name + "@" + route_address +
                                                               "." + std::to_string(route.port) + ".via");
        }
        release_domain(domain);
        return result;
    } catch (const sqlite3x::database_error& error) {
        release_domain(domain);
        return cgp::ext_auth_result(code_failure, std::string(database_failure_text) + error.what());
    }
}

bool Mervale::verify_address(unsigned seq, const std::pair<std::string, std::string>& address,
                             const std::vector<server_entry>& servers, ptr<DomainData>& domain,
                             server_entry& route) {
    DomainData& data = *domain;
    lar::ScopedLock guard(&data.lock, false);
    if (!guard.lock_within(std::chrono::milliseconds(limits.domain_wait_ms))) {
        // A primary that stops answering holds its domain's check for its whole time limit;
        // requests queued behind it must not fill the helper's queue meanwhile.
        lar::logline(seq) << "Another request is still checking domain " << address.second
                          << ", address not verified";
        route = data.current_copy();
        return true;
    }
    const CloseOnQuit close_on_quit(quitting, data);
    // The route is taken under the lock, resolved anew when its address is too old.
    auto routed = [&data, &route] {
        data.current.resolved_address();
        data.publish_current();
        route = data.current;
        return true;
    };
    const std::string email = address.first + "@" + address.second;

    bool negative = false;
    if (cached_verdict(email, negative)) {
        if (negative) {
            lar::logline(seq) << "Address found unknown in cache";
            return false;
        }
        lar::logline(seq) << "Address found known in cache";
        if (data.socket == 0) {
            lar::logline(seq) << "Testing IP for domain " << address.second;
            try {
                if (!check_connection(seq, domain, servers))
                    lar::logline(seq) << "Unable to find a valid connection for domain " << address.second;
            } catch (const smtp::OutOfStep&) {
                log_out_of_step(seq, data, "session closed");
            }
        }
        return routed();
    }

    lar::logline(seq) << "Address not found in cache or cache expired, verifying with server.";
    unsigned rcpt_code = 0;
    try {
        if (!check_connection(seq, domain, servers)) {
            lar::logline(seq) << "Unable to find a valid connection for domain " << address.second;
            return routed();
        }
        const unsigned mail_code = send_command(seq, data.socket, data.pending, "MAIL FROM: <>");
        if (!smtp::positive(mail_code)) {
            // Without an accepted sender the answer to RCPT says nothing about the address.
            lar::logline(seq) << "Server " << data.current.host << " (" << data.current.resolved_address()
                              << ") refused MAIL FROM with " << mail_code << ", address not verified";
            send_command(seq, data.socket, data.pending, "RSET");
            return routed();
        }
        rcpt_code = send_command(seq, data.socket, data.pending, "RCPT TO: <" + email + ">");
        end_transaction(seq, data.socket, data.pending);
    } catch (const smtp::OutOfStep&) {
        log_out_of_step(seq, data, "address not verified");
        return routed();
    } catch (const lar::SocketException&) {
        // The session, when broken, is already closed and its descriptor 0.
        lar::logline(seq) << "Error during communication with server " << data.current.host << " ("
                          << data.current.resolved_address() << ")";
        return routed();
    }

    const unsigned reply_class = rcpt_code / 100;
    if (reply_class == 4) return routed();
    const bool unknown = reply_class != 2;
    cache_verdict(email, unknown);
    return unknown ? false : routed();
}
