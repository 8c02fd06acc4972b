// A primary that takes few connections from one client: a real Postfix, final destination of
// the 300 domains of traffic.h, no policy service, with smtpd_client_connection_count_limit = 2
// and smtpd_client_event_limit_exceptions empty (by default the clients of mynetworks, this
// backup on 127.0.0.1 among them, are exempt). Its anvil counts each client's connections
// from the moment an smtpd takes one to the moment that smtpd tells it the session ended, and
// Postfix greets a connection beyond the limit with "421 4.7.0 ... Error: too many
// connections from ..." and closes it. Unknown recipients are refused at once. Every verdict
// is the primary's: an unknown address accepted unchecked is a wrong verdict. Lists the
// FAILUREs by text, tells from the program's log every address routed unchecked, known ones
// too, and prints the connections Postfix logged and how many of them it refused for its
// limits, and the 90th percentile and the slowest of the replies. Needs root.
// - postfix-per-client2: a message to 36 recipients over 12 of its domains, 3 each, half
//   unknown, 1 s in and again every 15 s for 60 s (4 messages, 144 requests).
// - postfix-per-client2-rate: the same Postfix also refusing a client's connections beyond
//   100 a minute (smtpd_client_connection_rate_limit, per anvil_rate_time_unit of 60 s), given
//   a message to 6 recipients over 3 of its domains, 2 each, half unknown, 1 s in and again
//   every 5 s for 90 s (18 messages, 108 requests).

#include <functional>
#include <string>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr const char* per_client2 =
    "smtpd_client_connection_count_limit = 2\n"
    "smtpd_client_event_limit_exceptions =\n";
constexpr const char* rate100 = "smtpd_client_connection_rate_limit = 100\n";

constexpr auto rate_first_at = 1s, rate_every = 5s, rate_length = 90s;
constexpr unsigned rate_recipients = 6, rate_domains = 3, rate_requests = 108;

// Runs the program on the Postfix with limits in its main.cf, the mailboxes of requests
// numbered addresses, on the traffic made for its port, the first message first_at in.
void per_client(const std::string& program, const std::string& name, const std::string& title,
                const std::string& limits, unsigned requests,
                const std::function<std::vector<request>(std::uint16_t port)>& traffic,
                clock_type::duration first_at) {
    const auto postfix = many_domains_postfix(name, numbered_mailboxes(requests), limits);
    if (!postfix) return;
    const apptest::PostfixServer& primary = *postfix;
    run_counting_connections(
        program, name, title, primary.port(), [&primary] { return primary.log(); }, postfix_connections,
        traffic(primary.port()), first_at);
}

}  // namespace

void postfix_per_client2(const std::string& program) {
    per_client(program, "postfix-per-client2",
               "a Postfix of 300 domains taking 2 connections from one client, a message to 36 recipients over 12 "
               "of its domains, half unknown, 1 s in and every 15 s, 60 s",
               per_client2, twelve_domains_requests, twelve_domains_messages, twelve_domains_first_at);
}

void postfix_per_client2_rate(const std::string& program) {
    per_client(
        program, "postfix-per-client2-rate",
        "a Postfix of 300 domains taking 2 connections from one client and 100 a minute, a message to 6 "
        "recipients over 3 of its domains, half unknown, 1 s in and every 5 s, 90 s",
        std::string(per_client2) + rate100, rate_requests,
        [](std::uint16_t port) {
            return alternating_messages(rate_first_at, rate_every, rate_length, rate_recipients, rate_domains,
                                        port);
        },
        rate_first_at);
}

}  // namespace outage
