/*
 * Counts a primary's connections by the log lines that hold every one of a set of texts, and
 * prints them with reply times through the callback primary_figures returns, which the harness
 * calls once every reply is in. connections_since_start takes a count at mark() and subtracts it
 * from the count taken when the figures are printed. run_counting_connections wires these
 * together: mark() runs as run's `during` at the start of the traffic, the figures read the log
 * again at the end, and the log is kept afterwards.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "temp_dir.h"
#include "traffic.h"

namespace outage {

namespace {

// How many lines of the log hold every one of the texts.
unsigned lines_with(const std::string& log, const std::vector<std::string>& texts) {
    // A line is counted once however often the texts recur in it, and with no texts at all every
    // line counts, since all_of over nothing is true.
    std::istringstream lines(log);
    unsigned count = 0;
    for (std::string line; std::getline(lines, line);)
        if (std::all_of(texts.begin(), texts.end(),
                        [&line](const std::string& text) { return line.find(text) != std::string::npos; }))
            ++count;
    return count;
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }

void print_connections(const connections_seen& seen) {
    std::printf("  the primary saw %u connections opened, %u of them greeted with 421\n", seen.opened,
                seen.refused);
}

// The nearest-rank percentile: the smallest wait that at least that share of the replies
// did not exceed.
void print_reply_times(const std::vector<reply>& replies) {
    std::vector<double> ms;
    for (const reply& r : replies)
        if (r.answered) ms.push_back(r.ms);
    // Only answered replies are timed; with none, no line is printed.
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    // Nearest rank: of 10 replies, ceil(9.0) = 9 picks ms[8], the 9th smallest; of 1 reply,
    // ceil(0.9) = 1 picks ms[0].
    const auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(ms.size())));
    std::printf("  reply times over the %zu replies: 90th percentile %.3f s, slowest %.3f s\n", ms.size(),
                ms[std::max<std::size_t>(rank, 1) - 1] / 1000, ms.back() / 1000);
}

void print_since(const std::vector<reply>& replies, clock_type::duration changed_at) {
    unsigned sent = 0, refused = 0, unchecked = 0, unchecked_unknown = 0;
    std::optional<clock_type::duration> last_refused, first_unchecked;
    for (const reply& r : replies) {
        // r.at is when the request was sent from the start of the traffic, so requests sent before
        // the change are left out of every count here.
        if (r.at < changed_at) continue;
        ++sent;
        if (starts_with(r.text, "FAILURE")) {
            ++refused;
            // value_or(r.at) seeds the first refusal with its own time, so max keeps the latest
            // one sent.
            last_refused = std::max(last_refused.value_or(r.at), r.at);
        }
        // logged_unchecked is only ever set when the scenario reads the program's log, so
        // otherwise these counts stay 0 and "none" is printed.
        if (r.logged_unchecked) {
            ++unchecked;
            if (!r.known) ++unchecked_unknown;
            first_unchecked = std::min(first_unchecked.value_or(r.at), r.at);
        }
    }
    auto when = [changed_at](const std::optional<clock_type::duration>& at) {
        if (!at) return std::string("none");
        char text[40];
        std::snprintf(text, sizeof text, "sent %.1f s after", seconds(*at - changed_at));
        return std::string(text);
    };
    std::printf(
        "  of the %u requests sent from %.0f s in: %u refused (FAILURE), the last %s; %u routed unchecked "
        "by the program's log (%u unknown), the first %s\n",
        sent, seconds(changed_at), refused, when(last_refused).c_str(), unchecked, unchecked_unknown,
        when(first_unchecked).c_str());
}

}  // namespace

connections_seen postfix_connections(const std::string& maillog) {
    // The refused count adds both kinds of warning, the concurrency limit and the rate limit,
    // since either means a 421 greeting.
    return {lines_with(maillog, {"/smtpd[", "]: connect from "}),
            lines_with(maillog, {"/smtpd[", "]: warning: Connection concurrency limit exceeded: "}) +
                lines_with(maillog, {"/smtpd[", "]: warning: Connection rate limit exceeded: "})};
}

connections_seen exim_connections(const std::string& mainlog) {
    const unsigned refused = lines_with(mainlog, {"Connection from ", " refused: too many connections"});
    // Exim logs an accepted connection and a refused one on different lines, so opened is their
    // sum, keeping opened as the count of all connections, the refused included.
    return {lines_with(mainlog, {"SMTP connection from ", "(TCP/IP connection count = "}) + refused, refused};
}

connections_seen sendmail_connections(const std::string& log) {
    return {lines_with(log, {"sendmail[", "]: NOQUEUE: connect from "}),
            lines_with(log, {"sendmail[", "]: ruleset=check_relay, ", ", reject=421 "})};
}

connections_seen connections_since_start::operator()() const {
    const connections_seen now = count();
    // Subtracting the count at mark() drops the connections made before the traffic started, such
    // as the fixture's own check that the server listens.
    return {now.opened - at_start.opened, now.refused - at_start.refused};
}

std::function<void(const std::vector<reply>&)> primary_figures(std::function<connections_seen()> seen,
                                                               std::optional<clock_type::duration> changed_at) {
    // seen() is called only when the callback runs, after every reply, so the count covers the
    // whole run.
    return [seen, changed_at](const std::vector<reply>& replies) {
        print_connections(seen());
        print_reply_times(replies);
        if (changed_at) print_since(replies, *changed_at);
    };
}

void keep_primary_log(const std::string& scenario, const std::string& log) {
    // With no --log prefix nothing is written.
    if (!log_prefix.empty()) test_support::write_file(log_prefix + "-" + scenario + "-primary.log", log);
}

void run_counting_connections(const std::string& program, const std::string& name, const std::string& title,
                              std::uint16_t port, const std::function<std::string()>& log,
                              connections_seen (*count)(const std::string& log),
                              const std::vector<request>& traffic, clock_type::duration first_at) {
    // seen goes to primary_figures through std::cref so that the figures read this same object
    // after mark() has set its starting count; a copy made here would keep a starting count of
    // zero.
    connections_since_start seen([&log, count] { return count(log()); });
    ProgramDir where = many_domains_dir(port);
    run(program, where,
        {name, name + ": " + title, 15s, {"its domains", "(none)"}, true, true, primary_figures(std::cref(seen))},
        traffic, first_at, [&seen] { seen.mark(); });
    // The log is read afresh once run has returned, so it holds the whole run.
    keep_primary_log(name, log());
}

}  // namespace outage
