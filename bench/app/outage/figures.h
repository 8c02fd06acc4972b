#pragma once

// Figures some scenarios print beside the harness's own (shown::more): what the primary saw of
// the helper's connections (how many it accepted, how many of them it greeted with 421 and
// closed), the 90th percentile and the slowest of every request's wait for its reply, and,
// for a primary that changes its ways at a moment, what became of the requests sent from then
// on. The connections are counted by the scripted primary itself, or read from a real
// server's log.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace outage {

// What a primary saw of its clients' connections.
struct connections_seen {
    unsigned opened = 0;   // accepted, those refused included
    unsigned refused = 0;  // greeted with 421 and closed at once
};

// Counted in a Postfix's maillog: every smtpd's "connect from", and its warnings when a
// client is beyond its count or rate limit of connections (it greets those with 421).
connections_seen postfix_connections(const std::string& maillog);

// Counted in Exim's main log, which logs the connections it accepts only with log_selector
// +smtp_connection (exim_connection_log): those, and the ones its daemon refused with 421 for
// its cap (smtp_accept_max) or its cap per client (smtp_accept_max_per_host).
connections_seen exim_connections(const std::string& mainlog);

// Counted in Sendmail's log (sendmail.h), which logs every connection it accepts at LogLevel
// 14 ("connect from"), and the ones its check_relay ruleset refused at the greeting with 421
// (FEATURE(`conncontrol') beyond a client's ClientConn limit, with `terminate').
connections_seen sendmail_connections(const std::string& log);

// The log_selector line of Exim's main configuration the count needs, with times to the
// millisecond so that the log tells when a session closed against when the next was refused.
inline constexpr const char* exim_connection_log = "log_selector = +smtp_connection +millisec";

// A count of a primary's connections from the start of the traffic on: what count says once
// the traffic is answered, less what it said when mark() was called (from run's `during`, at
// the start of the traffic). A real server's fixture connects to it to see it listen, before
// the program starts.
class connections_since_start {
public:
    explicit connections_since_start(std::function<connections_seen()> count) : count(std::move(count)) {}
    void mark() { at_start = count(); }
    connections_seen operator()() const;

private:
    std::function<connections_seen()> count;
    connections_seen at_start;
};

// The figures printed: the connections the primary saw, as seen() counts them once the
// traffic is answered, and the 90th percentile and slowest reply; with changed_at (from the
// start of the traffic), the requests sent from then on that were refused (FAILURE) and
// routed unchecked (by the program's log, known ones too), and when the last refused and the
// first routed unchecked were sent, from that moment.
std::function<void(const std::vector<reply>&)> primary_figures(
    std::function<connections_seen()> seen, std::optional<clock_type::duration> changed_at = std::nullopt);

// With --log PREFIX, keeps a real primary's log beside the program's, as
// PREFIX-<scenario>-primary.log.
void keep_primary_log(const std::string& scenario, const std::string& log);

// Runs the program on a real primary of the 300 domains of traffic.h at port (run, its title
// "name: title"), on its traffic, the start first_at in, printing the figures above: the
// connections as count reads them in the primary's log (log()) from the start of the traffic
// on. Keeps that log (keep_primary_log).
void run_counting_connections(const std::string& program, const std::string& name, const std::string& title,
                              std::uint16_t port, const std::function<std::string()>& log,
                              connections_seen (*count)(const std::string& log),
                              const std::vector<request>& traffic, clock_type::duration first_at);

}  // namespace outage
