// A primary's outage, or a primary slow on purpose, under steady traffic or a burst, with the
// real program's time limits: the built program (or another build of it, named on the command
// line) driven over its pipes as the mail server drives it. Every reply is told apart: for an
// address its primary does not know, ERROR is the verdict (checked), ROUTED accepts it
// unchecked, FAILURE refuses it for the mail server to ask again; for one it knows, ROUTED is
// right either way. A refusal to ask again is the helper's full queue ("Too many requests in
// queue"), or a primary holding up too many of its places ("... is holding up too many
// requests") or busy with more of its domain's requests than it checks in time ("... is busy
// with other requests for the domain"); other FAILUREs are counted apart. An address accepted unchecked is a wrong
// verdict where its primary answers within the program's limits: always for the other
// domains, for a primary slow on purpose, for one that comes back after a burst, and for a
// failed primary's domains until its outage begins (from then on the helper fails open by
// design). Prints, per window of sending time and kind of domain, the requests, the refusals
// of each kind, the unknown addresses accepted unchecked and the slowest reply; then, for the
// whole run, the replies of each kind and when the refusals and the unchecked acceptances
// came, from the outage's (or the burst's) start.
//
// - dropped: a primary whose connection requests are dropped (a listener whose accept queue
//   is full, as a host that is gone), 50 domains, 10 new addresses a second for them, beside
//   a healthy scripted primary with 10 domains and 10 a second, for 40 s.
// - stopped 15 s / 60 s: three real Postfix primaries with 100 domains each, 200 new
//   addresses a second in all, one primary's processes (master and smtpd) stopped with
//   SIGSTOP 5 s in, for 15 s or 60 s, then let go on. Needs root.
// - mute-helo, mute-mail, mute-rcpt: a scripted primary with 30 domains and 5 new addresses
//   a second for them, beside the healthy one, that answers as it should until 10 s in and
//   from then on, on every session, new or kept, greets and never answers HELO (nor
//   anything else) / answers HELO and never MAIL / answers up to MAIL and never RCPT; 110 s.
// - five: five such primaries at once, mute after the greeting, 10 domains and 5 a second
//   each, beside the healthy one; 110 s.
// - flapping: from 10 s in, the scripted primary is silent 5 s, then answers 5 s, and so
//   on. A connection made while it is silent is never answered at all; a command on an
//   older session that comes while it is silent is answered once it answers again (a
//   server that stalls and goes on). 110 s.
// - policy: the three Postfix primaries of `stopped`, one of them asking a policy service
//   of the bench's own at every RCPT; the service answers until 5 s in, then reads and
//   never answers for 120 s, then answers again; 140 s. Needs root.
// - burst-postfix, burst-postfix100: a real Postfix, final destination of one domain, whose
//   policy service answers every RCPT after 30 ms, gets 200 (100) new addresses in 1 s, 2 s
//   in, 9 in 10 unknown to it; beside it a second Postfix with another domain gets 10 a
//   second, every other one known, for 15 s. Needs root.
// - burst-scripted: a scripted primary that answers everything, its greeting included,
//   after 20 ms, gets 200 new addresses for one domain in 1 s, 2 s in, 9 in 10 unknown;
//   beside it a healthy scripted primary's domain gets 10 a second for 15 s.
// - tarpit20: a scripted primary that answers a refused RCPT after 20 s more 10 s for each
//   refusal before it in the session, and a known recipient at once; 5 domains, 0.3 new
//   addresses a second for 100 s, 4 in 5 unknown to it, beside the healthy primary's 10
//   domains at 10 a second. The count kept across messages, as a recipe that keeps it in an
//   ACL variable does: the second refusal of a session comes at the reply limit.
// - tarpit20-message: the same with the refusals counted since the last MAIL, as Exim's ACL
//   `delay = ${eval:$rcpt_fail_count*10 + 20}s` counts them (RSET starts the count again):
//   every check's refusal after 20 s.
// - tarpit12: the same with every refusal after 12 s, at 0.5 a second for 120 s.
// - soak: the three Postfix primaries of `stopped` at 200 new addresses a second, nothing
//   failing, for 60 s: any address accepted unchecked is wrong. Needs root.
// - resolver1, resolver2, resolver3: 30 domains each listing 1, 2 or 3 host names of their
//   own, none ever resolved, the scripted name server the program asks (its resolv.conf laid
//   over the system's) silent from the start, with glibc's own time for a lookup (two tries of
//   5 s); 5 new addresses a second for them, beside the healthy primary's 10 domains listed by
//   address at 10 a second, for 60 s. The named domains' verdict is the FAILURE that the
//   address of their first server cannot be resolved; the figures say how long any request
//   waited, and the queries the name server got. Needs root.
// - resolver-slow: ten domains naming one host, the name server answering every query after
//   1.5 s; 60 new addresses over them at 20 a second, beside the healthy primary's domains at
//   10 a second: every request gets its primary's verdict. Needs root.
// - attack-postfix: a real Postfix, final destination of 300 domains, whose policy service
//   answers every RCPT after 30 ms; a dictionary attack on one of its domains at 60 new
//   addresses a second, 9 in 10 unknown to it, beside 20 a second over its 299 others, every
//   other one known, for 50 s. Prints the policy requests answered too. Needs root.
// - busy-domain: nothing failing: a scripted primary of 300 domains that answers every RCPT
//   after 50 ms and the rest at once; 100 new addresses a second for 60 s, 40 of them for one
//   domain, 9 in 10 unknown, the other 60 over the 299 others, every other one known.
// - hung-rcpt-fast, hung-rcpt-working: two scripted primaries that answer up to MAIL and never
//   RCPT from the start, 10 domains each at 8 and 3 new addresses a second, beside a primary
//   that answers at once, 10 domains at 10 a second, or one that answers every command, its
//   greeting included, after 0.25 s, 100 domains at 15 a second; 60 s.
// - resolver-due: 300 domains each naming a host of its own, all on one scripted primary, at
//   20 new addresses a second, the name server answering until 25 s in and silent from then
//   on, beside the healthy primary's domains listed by address at 10 a second, for 110 s; the
//   named domains' verdict is their primary's. Needs root.
//
// The healthy scripted primary knows the addresses whose local part begins with "alice",
// which the traffic makes up half the time; the Postfix primaries of `stopped`, `policy` and
// `soak` know none of the addresses, those of the bursts and of `attack-postfix` the
// mailboxes they were given: every verdict is known in advance.
//
// Each stream of requests is sent at a steady pace, one at the start of each of its turns;
// with --spread, each at a random moment of its turn, the pace kept. With --log PREFIX, the
// program's output (replies and log lines), each line after the milliseconds since the
// traffic began, is written to PREFIX-<scenario>.log.
//
// Run: build/release/bench/app/outage_bench [program] [--spread] [--log PREFIX] [scenario...]

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "dns_stub.h"
#include "dropping_listener.h"
#include "helper_process.h"
#include "loopback.h"
#include "piped_process.h"
#include "policy_service.h"
#include "postfix_server.h"
#include "smtp_peer.h"
#include "temp_dir.h"
#include "test_database.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// One request of the traffic: for the domains under study (a failed or slow primary's, or
// one named by a host name) or another's, with the replies that are right for it (the text
// after the request's number).
struct request {
    clock_type::duration at;
    std::string address;
    bool failed_primary;     // for the domains under study
    bool known;              // its primary knows the address
    bool unchecked_allowed;  // routed unchecked is no wrong verdict: its primary has failed
    // Its primary's: "ROUTED <route>" or "ERROR Username not found"; for a domain whose
    // server's name never resolves, the FAILURE that says so
    std::string verdict;
    std::string unverified;  // routed to its primary without a verdict, as the helper fails open
};

// A request for user@domain, whose primary is 127.0.0.1:port and knows the address or not.
// A failed primary's addresses may be routed unchecked: the scenario says from when.
request for_address(const std::string& user, const std::string& domain, std::uint16_t port, bool known,
                    bool failed_primary) {
    const std::string routed = "ROUTED " + apptest::route(user, domain, port);
    return request{
        {}, user + "@" + domain, failed_primary, known, false, known ? routed : "ERROR Username not found", routed};
}

// The failed primary's requests sent from outage_at on may be routed unchecked: the helper
// fails open while its primary does not answer, and for a while after (a primary set aside
// stays so for its time).
void unchecked_allowed_from(std::vector<request>& traffic, clock_type::duration outage_at) {
    for (request& r : traffic) r.unchecked_allowed = r.failed_primary && r.at >= outage_at;
}

// What a reply was.
enum class outcome {
    verdict,    // its primary's: ERROR for an unknown address, ROUTED for a known one (or the
                // FAILURE of a name never resolved)
    unchecked,  // an unknown address routed to its primary unchecked
    queue,      // FAILURE: the helper's queue is full, ask again
    // FAILURE: its primary holds up too many of the helper's places, or is busy with more of
    // its domain's requests than it checks in time; ask again
    crowding,
    failure,  // FAILURE of any other kind
    odd,      // none of these: a known address refused, or a reply for another request
};

outcome classify(const request& r, const std::string& text) {
    if (text == r.verdict) return outcome::verdict;
    if (starts_with(text, "FAILURE")) {
        if (text.find("Too many requests in queue") != std::string::npos) return outcome::queue;
        if (text.find("is holding up too many requests") != std::string::npos ||
            text.find("is busy with other requests for the domain") != std::string::npos)
            return outcome::crowding;
        return outcome::failure;
    }
    if (!r.known && text == r.unverified) return outcome::unchecked;
    return outcome::odd;
}

// The first and the last sending time of the requests of one kind.
struct span {
    std::optional<clock_type::duration> first, last;
    void add(clock_type::duration at) {
        first = std::min(first.value_or(at), at);
        last = std::max(last.value_or(at), at);
    }
};

struct window_counts {
    unsigned sent[2] = {0, 0};
    unsigned queue[2] = {0, 0};
    unsigned crowding[2] = {0, 0};
    unsigned unchecked[2] = {0, 0};
    double slowest_ms[2] = {0, 0};
};

// Over the whole run, for one kind of domain; the arrays by whether the address is known.
struct reply_counts {
    unsigned sent[2] = {0, 0};
    unsigned answered = 0;
    unsigned by_outcome[2][6] = {};
    unsigned wrong = 0;  // unknown addresses routed unchecked where that is not allowed, and odd replies
    span queue, crowding, unchecked;
    std::vector<std::string> samples;  // the first few FAILURE texts of other kinds and odd replies
    // Every FAILURE, by its text with the server's name and address left out.
    std::map<std::string, unsigned> failure_texts;

    unsigned count(bool known, outcome o) const { return by_outcome[known][static_cast<int>(o)]; }
    unsigned refused() const {
        return count(false, outcome::queue) + count(true, outcome::queue) + count(false, outcome::crowding) +
               count(true, outcome::crowding);
    }
};

struct results {
    std::vector<window_counts> windows;
    reply_counts counts[2];  // [failed_primary]
};

// A FAILURE's text without what names a server: "Server <host> (<address>) is ...".
std::string failure_text(const std::string& text) {
    static const std::regex host(R"(([Ss]erver) [^ "()]+)"), address(R"(\([0-9]+(\.[0-9]+){3}(:[0-9]+)?\))");
    return std::regex_replace(std::regex_replace(text, host, "$1 <host>"), address, "(<address>)");
}

void count_reply(reply_counts& c, window_counts& w, const request& r, const std::string& text) {
    ++c.answered;
    if (starts_with(text, "FAILURE")) ++c.failure_texts[failure_text(text)];
    const outcome o = classify(r, text);
    ++c.by_outcome[r.known][static_cast<int>(o)];
    switch (o) {
        case outcome::verdict:
            break;
        case outcome::unchecked:
            ++w.unchecked[r.failed_primary];
            c.unchecked.add(r.at);
            if (!r.unchecked_allowed) ++c.wrong;
            break;
        case outcome::queue:
            ++w.queue[r.failed_primary];
            c.queue.add(r.at);
            break;
        case outcome::crowding:
            ++w.crowding[r.failed_primary];
            c.crowding.add(r.at);
            break;
        case outcome::odd:
            ++c.wrong;
            [[fallthrough]];
        case outcome::failure:
            if (c.samples.size() < 3) c.samples.push_back(r.address + ": " + text);
            break;
    }
}

// Where the program's output goes, line by line, when asked (--log).
std::string log_prefix;

// Plays the traffic on the program and counts the replies, per window of sending time and
// over the whole run. during runs on a thread of its own from the start.
results play(apptest::HelperProcess& program, const std::vector<request>& traffic, clock_type::duration window,
             const std::function<void()>& during, const std::string& log_path) {
    std::vector<clock_type::time_point> sent_at(traffic.size());
    results out;
    out.windows.resize(static_cast<std::size_t>(traffic.back().at / window) + 1);
    for (const request& r : traffic) ++out.counts[r.failed_primary].sent[r.known];
    std::mutex lock;
    std::thread side(during);
    const auto begin = clock_type::now();
    std::thread writer([&] {
        for (std::size_t i = 0; i < traffic.size(); ++i) {
            std::this_thread::sleep_until(begin + traffic[i].at);
            {
                std::lock_guard<std::mutex> guard(lock);
                sent_at[i] = clock_type::now();
            }
            const std::string line = std::to_string(i + 1) + " NEW " + traffic[i].address + " [MAIL]\n";
            if (::write(program.input_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        }
    });
    std::ofstream log;
    if (!log_path.empty()) log.open(log_path);
    std::string pending;
    char chunk[65536];
    for (std::size_t answered = 0; answered < traffic.size();) {
        pollfd p{program.output_fd(), POLLIN, 0};
        // Long enough for the old program's longest wait on a silent primary, step by step.
        if (::poll(&p, 1, 300000) <= 0) break;
        const ssize_t n = ::read(program.output_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        const auto now = clock_type::now();
        std::size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            const std::string line = pending.substr(start, end - start);
            start = end + 1;
            auto since_begin = [begin](clock_type::time_point t) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(t - begin).count();
            };
            if (line.rfind("* ", 0) == 0) {
                if (log.is_open()) log << since_begin(now) << ' ' << line << '\n';
                continue;
            }
            const std::size_t space = line.find(' ');
            const std::size_t i = std::stoul(line) - 1;
            const request& r = traffic.at(i);
            // A reply names its request's address and when it was sent: ERROR names neither.
            if (log.is_open())
                log << since_begin(now) << ' ' << line << "   <- " << r.address << " sent at "
                    << since_begin(begin + r.at) << '\n';
            window_counts& w = out.windows.at(static_cast<std::size_t>(r.at / window));
            std::lock_guard<std::mutex> guard(lock);
            const double ms = std::chrono::duration<double, std::milli>(now - sent_at[i]).count();
            ++w.sent[r.failed_primary];
            w.slowest_ms[r.failed_primary] = std::max(w.slowest_ms[r.failed_primary], ms);
            count_reply(out.counts[r.failed_primary], w, r,
                        space == std::string::npos ? "" : line.substr(space + 1));
            ++answered;
        }
        pending.erase(0, start);
    }
    writer.join();
    side.join();
    return out;
}

// "1.2 s to 3.4 s": when the first and the last request of the span were sent, from the
// outage's start (negative: before it).
std::string times(const span& s, clock_type::duration outage_at) {
    if (!s.first) return "none";
    char text[80];
    std::snprintf(text, sizeof text, "%.1f s to %.1f s",
                  std::chrono::duration<double>(*s.first - outage_at).count(),
                  std::chrono::duration<double>(*s.last - outage_at).count());
    return text;
}

// How one kind of domain fared: "<name>: unknown 180: 20 ERROR, ..."; verdict names the
// verdict of an unknown address.
void print_counts(const char* name, const reply_counts& c, clock_type::duration outage_at,
                  const char* verdict = "ERROR") {
    auto failures = [&c](bool known) {
        char text[120];
        std::snprintf(
            text, sizeof text, "%u FAILURE (%u queue, %u crowding, %u other)",
            c.count(known, outcome::queue) + c.count(known, outcome::crowding) + c.count(known, outcome::failure),
            c.count(known, outcome::queue), c.count(known, outcome::crowding), c.count(known, outcome::failure));
        return std::string(text);
    };
    std::printf("  %s: %u unknown: %u %s, %u ROUTED unchecked, %s; %u known: %u ROUTED, %s, %u other\n", name,
                c.sent[0], c.count(false, outcome::verdict), verdict, c.count(false, outcome::unchecked),
                failures(false).c_str(), c.sent[1], c.count(true, outcome::verdict), failures(true).c_str(),
                c.count(true, outcome::odd));
    std::printf(
        "    wrong verdicts %u; sent, from the start: queue refusals %s, crowding refusals %s, unchecked %s\n",
        c.wrong, times(c.queue, outage_at).c_str(), times(c.crowding, outage_at).c_str(),
        times(c.unchecked, outage_at).c_str());
    for (const std::string& sample : c.samples) std::printf("    e.g. %s\n", sample.c_str());
}

// The names of the two kinds of domain in a scenario's figures, and the verdict of an unknown
// address of the domains under study.
struct kinds {
    const char* studied = "failed primary's domains";
    const char* others = "other domains";
    const char* studied_verdict = "ERROR";
};

// How a scenario is shown: its name (for the log file), its title, the windows of its
// figures, the names of its kinds of domain, and whether to list its FAILUREs by text.
struct shown {
    std::string name;
    std::string title;
    clock_type::duration window = 5s;
    kinds names{};
    bool failure_texts = false;
};

void print(const shown& how, const results& r, clock_type::duration outage_at) {
    const kinds& names = how.names;
    const double window_s = std::chrono::duration<double>(how.window).count();
    std::printf("%s\n  %-11s %-44s  %s\n", how.title.c_str(), "window", names.studied, names.others);
    std::printf("  %-11s %8s %6s %6s %9s %9s   %8s %6s %6s %9s %9s\n", "", "requests", "queue", "crowd",
                "unchecked", "slowest", "requests", "queue", "crowd", "unchecked", "slowest");
    double slowest_ms[2] = {0, 0};
    for (std::size_t i = 0; i < r.windows.size(); ++i) {
        const window_counts& w = r.windows[i];
        std::printf("  %4.0f-%4.0f s %8u %6u %6u %9u %7.1f s   %8u %6u %6u %9u %7.1f s\n", i * window_s,
                    (i + 1) * window_s, w.sent[1], w.queue[1], w.crowding[1], w.unchecked[1],
                    w.slowest_ms[1] / 1000, w.sent[0], w.queue[0], w.crowding[0], w.unchecked[0],
                    w.slowest_ms[0] / 1000);
        for (int k = 0; k < 2; ++k) slowest_ms[k] = std::max(slowest_ms[k], w.slowest_ms[k]);
    }
    const reply_counts &studied = r.counts[1], &other = r.counts[0];
    std::printf("  the start: %.0f s in\n", std::chrono::duration<double>(outage_at).count());
    print_counts(names.studied, studied, outage_at, names.studied_verdict);
    print_counts(names.others, other, outage_at);
    std::printf("  the longest wait for a reply: %.1f s (%s), %.1f s (%s)\n", slowest_ms[1] / 1000, names.studied,
                slowest_ms[0] / 1000, names.others);
    if (how.failure_texts)
        for (const auto* c : {&studied, &other})
            for (const auto& [text, count] : c->failure_texts)
                std::printf("  %s: %u %s\n", c == &studied ? names.studied : names.others, count, text.c_str());
    const unsigned sent_studied = studied.sent[0] + studied.sent[1], sent_other = other.sent[0] + other.sent[1];
    if (studied.answered + other.answered < sent_studied + sent_other)
        std::printf("  NEVER ANSWERED: %u of the %s, %u of the %s\n", sent_studied - studied.answered,
                    names.studied, sent_other - other.answered, names.others);
    std::printf("\n");
    std::fflush(stdout);
}

// A program in a directory of its own, serving the domains the database was given.
struct ProgramDir {
    test_support::TempDir dir;
    explicit ProgramDir(const std::function<void(apptest::TestDatabase&)>& fill) {
        dir.write("Settings/Main.settings", "{ DomainName = backup.test; }\n");
        apptest::TestDatabase db(dir / "mervale.sqlite");
        db.create_schema();
        db.exec("BEGIN");
        fill(db);
        db.exec("COMMIT");
    }
};

// Runs the program, a copy of it in the directory, on the traffic and prints the figures. The
// program sees system_files in place of the system's (a resolv.conf of the bench's, say).
void run(const std::string& program, ProgramDir& where, const shown& how, const std::vector<request>& traffic,
         clock_type::duration outage_at, const std::function<void()>& during,
         const std::vector<test_support::BindMount>& system_files = {}) {
    std::filesystem::copy_file(program, where.dir / "mervale");
    apptest::HelperProcess helper(where.dir / "mervale", "mervale", {}, where.dir.path(), system_files);
    const std::string log_path = log_prefix.empty() ? "" : log_prefix + "-" + how.name + ".log";
    print(how, play(helper, traffic, how.window, during, log_path), outage_at);
}

// Whether each request is sent at a random moment of its turn rather than at its start
// (--spread). Sent at the start, the requests of every stream keep step with each other,
// and so do the moments the program lets go of them: a request may then never meet a full
// queue that a request sent at another moment would.
bool spread = false;

// per_second requests a second for length, one a turn; a fixed seed, so that a run can be
// played again.
std::vector<request> steady(clock_type::duration length, unsigned per_second,
                            const std::function<request(unsigned n)>& make) {
    static std::mt19937 random(20261213);
    std::vector<request> traffic;
    const auto every = std::chrono::duration_cast<clock_type::duration>(1s) / per_second;
    std::uniform_int_distribution<clock_type::rep> within(0, every.count() - 1);
    unsigned n = 0;
    for (auto at = clock_type::duration::zero(); at < length; at += every) {
        request r = make(n++);
        r.at = at + (spread ? clock_type::duration(within(random)) : clock_type::duration::zero());
        traffic.push_back(r);
    }
    return traffic;
}

std::vector<request> merged(std::vector<request> a, const std::vector<request>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(), [](const request& x, const request& y) { return x.at < y.at; });
    return a;
}

void dropped(const std::string& program) {
    test_support::DroppingListener gone;
    apptest::SmtpPeer healthy(std::set<std::string>{});
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < 50; ++i)
            db.add_server("s" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(gone.port()), 1);
        for (unsigned i = 0; i < 10; ++i)
            db.add_server("h" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(healthy.port()), 1);
    });
    auto traffic = merged(steady(40s, 10,
                                 [&gone](unsigned n) {
                                     return for_address("u" + std::to_string(n),
                                                        "s" + std::to_string(n % 50) + ".test", gone.port(), false,
                                                        true);
                                 }),
                          steady(40s, 10, [&healthy](unsigned n) {
                              return for_address("u" + std::to_string(n), "h" + std::to_string(n % 10) + ".test",
                                                 healthy.port(), false, false);
                          }));
    unchecked_allowed_from(traffic, 0s);
    run(program, where,
        {"dropped",
         "dropped: connections to one primary dropped, 10/s for its 50 domains and 10/s for 10 others, 40 s"},
        traffic, 0s, [] {});
}

// ---------------------------------------------------------------------------------------
// Scripted primaries that stop answering beside a healthy one.

// The healthy primary's answers: it knows the addresses whose local part begins with "alice".
apptest::PeerAnswer answer_by_name(const apptest::SmtpPeer& peer, const std::string& command) {
    if (!starts_with(command, "RCPT")) return peer.standard_answer(command);
    if (command.find("<alice") != std::string::npos) return apptest::say("250 2.1.5 Ok");
    return apptest::say("550 5.1.1 Recipient address rejected: User unknown");
}

enum class failure { mute_helo, mute_mail, mute_rcpt, flapping };

constexpr auto flap_half = 5s;

// A scripted primary that answers like the healthy one until fail() and then stops
// answering in the given way, on every session, those begun before included. Owns its peer.
class FailingPrimary {
public:
    explicit FailingPrimary(failure how) : how(how) {
        peer.set_recording(false);
        peer.set_greeting([this](unsigned connection) {
            if (!silent_now()) return apptest::say("220 primary.test ESMTP ready");
            std::lock_guard<std::mutex> guard(mutex);
            never_answered.insert(connection);
            return apptest::nothing();
        });
        peer.set_responder(
            [this](const std::string& command, unsigned connection) { return answer(command, connection); });
    }
    std::uint16_t port() const { return peer.port(); }
    void fail() {
        failed_at = clock_type::now().time_since_epoch().count();
        failing = true;
    }

private:
    clock_type::duration since_failure() const {
        return clock_type::now() - clock_type::time_point(clock_type::duration(failed_at.load()));
    }
    // Whether a flapping primary is in one of its silent halves.
    bool silent_now() const { return how == failure::flapping && failing && since_failure() / flap_half % 2 == 0; }

    apptest::PeerAnswer answer(const std::string& command, unsigned connection) {
        if (!failing) return answer_by_name(peer, command);
        const char* muted = how == failure::mute_helo ? "" : how == failure::mute_mail ? "MAIL" : "RCPT";
        if (how != failure::flapping)
            return starts_with(command, muted) ? apptest::nothing() : answer_by_name(peer, command);
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (never_answered.count(connection)) return apptest::nothing();
        }
        // Stalled until its next half that answers.
        while (silent_now()) std::this_thread::sleep_for(flap_half - since_failure() % flap_half);
        return answer_by_name(peer, command);
    }

    const failure how;
    std::atomic<bool> failing{false};
    std::atomic<clock_type::rep> failed_at{0};
    std::mutex mutex;                                 // guards never_answered
    std::set<unsigned> never_answered;                // connections made while silent
    apptest::SmtpPeer peer{std::set<std::string>{}};  // last: its threads use the rest
};

// The healthy primary (10 domains, 10 new addresses a second) beside primaries failing the
// given way 10 s in, with domains_each domains and per_second new addresses a second each;
// 110 s.
void scripted(const std::string& program, const std::string& name, const std::string& title, failure how,
              unsigned primaries, unsigned domains_each, unsigned per_second) {
    constexpr auto length = 110s, outage_at = 10s;
    apptest::SmtpPeer healthy(std::set<std::string>{});
    healthy.set_recording(false);
    healthy.set_responder(
        [&healthy](const std::string& command, unsigned) { return answer_by_name(healthy, command); });
    std::vector<std::unique_ptr<FailingPrimary>> failing;
    for (unsigned p = 0; p < primaries; ++p) failing.push_back(std::make_unique<FailingPrimary>(how));
    auto domain = [](unsigned p, unsigned i) {
        return "s" + std::to_string(p) + "d" + std::to_string(i) + ".test";
    };
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < 10; ++i)
            db.add_server("h" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(healthy.port()), 1);
        for (unsigned p = 0; p < primaries; ++p)
            for (unsigned i = 0; i < domains_each; ++i)
                db.add_server(domain(p, i), "127.0.0.1", static_cast<int>(failing[p]->port()), 1);
    });
    // A new address each time, known to its primary every other time.
    auto user = [](unsigned n) { return (n % 2 == 0 ? "alice" : "bob") + std::to_string(n); };
    std::vector<request> traffic = steady(length, 10, [&](unsigned n) {
        return for_address(user(n), "h" + std::to_string(n % 10) + ".test", healthy.port(), n % 2 == 0, false);
    });
    for (unsigned p = 0; p < primaries; ++p)
        traffic = merged(traffic, steady(length, per_second, [&, p](unsigned n) {
                             return for_address(user(n), domain(p, n % domains_each), failing[p]->port(),
                                                n % 2 == 0, true);
                         }));
    unchecked_allowed_from(traffic, outage_at);
    run(program, where, {name, title}, traffic, outage_at, [&failing, outage_at] {
        std::this_thread::sleep_for(outage_at);
        for (auto& f : failing) f->fail();
    });
}

// ---------------------------------------------------------------------------------------
// Real Postfix primaries.

constexpr unsigned postfix_primaries = 3, postfix_domains_each = 100;

std::string postfix_domain(unsigned p, unsigned i) {
    return "p" + std::to_string(p) + "d" + std::to_string(i) + ".test";
}

// The Postfix primaries of the first-named scenario, with extra_config for the first one;
// none when one does not run (said on standard output).
std::vector<std::unique_ptr<apptest::PostfixServer>> start_postfix(const char* scenario,
                                                                   const std::string& first_extra_config = "") {
    std::vector<std::unique_ptr<apptest::PostfixServer>> postfix;
    for (unsigned p = 0; p < postfix_primaries; ++p) {
        std::vector<std::string> domains;
        for (unsigned i = 0; i < postfix_domains_each; ++i) domains.push_back(postfix_domain(p, i));
        postfix.push_back(std::make_unique<apptest::PostfixServer>(domains, std::set<std::string>{"alice"},
                                                                   p == 0 ? first_extra_config : ""));
        if (!postfix.back()->running()) {
            std::printf("%s: Postfix does not run: %s\n", scenario, postfix.back()->failure().c_str());
            return {};
        }
    }
    return postfix;
}

// 200 new addresses a second over the 300 domains, each unknown to its primary; the first
// primary's domains are the failed one's.
std::vector<request> postfix_traffic(const std::vector<std::unique_ptr<apptest::PostfixServer>>& postfix,
                                     clock_type::duration length) {
    return steady(length, 200, [&postfix](unsigned n) {
        const unsigned p = n % postfix_primaries;
        return for_address("u" + std::to_string(n), postfix_domain(p, n / postfix_primaries % postfix_domains_each),
                           postfix[p]->port(), false, p == 0);
    });
}

ProgramDir postfix_program_dir(const std::vector<std::unique_ptr<apptest::PostfixServer>>& postfix) {
    return ProgramDir([&](apptest::TestDatabase& db) {
        for (unsigned p = 0; p < postfix_primaries; ++p)
            for (unsigned i = 0; i < postfix_domains_each; ++i)
                db.add_server(postfix_domain(p, i), "127.0.0.1", postfix[p]->port(), 1);
    });
}

// The processes of the Postfix instance whose smtpd listens on port: its master and every
// child of the master.
std::vector<pid_t> postfix_processes(std::uint16_t port) {
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto parent_of = [&read](pid_t pid) {
        const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        return close == std::string::npos ? pid_t(0) : pid_t(std::atoi(stat.c_str() + close + 4));
    };
    std::vector<pid_t> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc))
            if (const pid_t pid = std::atoi(entry->d_name); pid > 0) all.push_back(pid);
        ::closedir(proc);
    }
    const std::string service = "127.0.0.1:" + std::to_string(port);
    pid_t master = 0;
    for (pid_t pid : all) {
        std::string command = read("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("smtpd") != std::string::npos && command.find(service) != std::string::npos)
            master = parent_of(pid);
    }
    std::vector<pid_t> found;
    if (master == 0) return found;
    found.push_back(master);
    for (pid_t pid : all)
        if (parent_of(pid) == master) found.push_back(pid);
    return found;
}

void stopped(const std::string& program, std::chrono::seconds outage) {
    const auto postfix = start_postfix("stopped");
    if (postfix.empty()) return;
    ProgramDir where = postfix_program_dir(postfix);
    const std::uint16_t port = postfix[0]->port();
    const std::string title = "stopped: one of three Postfix primaries stopped 5 s in for " +
                              std::to_string(outage.count()) + " s, 200/s over 300 domains";
    auto traffic = postfix_traffic(postfix, outage + 20s);
    unchecked_allowed_from(traffic, 5s);
    run(program, where, {"stopped" + std::to_string(outage.count()), title}, traffic, 5s, [port, outage] {
        std::this_thread::sleep_for(5s);
        const std::vector<pid_t> processes = postfix_processes(port);
        for (pid_t pid : processes) ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(outage);
        for (pid_t pid : processes) ::kill(pid, SIGCONT);
    });
}

// Postfix's configuration that asks the policy service at port first, so that every RCPT waits
// for it; unknown users are refused with 550 once it has had its say.
std::string policy_first(std::uint16_t port) {
    return "smtpd_recipient_restrictions = check_policy_service inet:127.0.0.1:" + std::to_string(port) +
           ", reject_unlisted_recipient, permit_mynetworks, reject_unauth_destination\n";
}

void policy(const std::string& program) {
    constexpr auto hang_at = 5s, hang_for = 120s;
    apptest::PolicyService service(false);
    const auto postfix = start_postfix("policy", policy_first(service.port()));
    if (postfix.empty()) return;
    ProgramDir where = postfix_program_dir(postfix);
    std::size_t answered_before = 0, read_by_its_end = 0;
    auto traffic = postfix_traffic(postfix, 140s);
    unchecked_allowed_from(traffic, hang_at);
    run(program, where,
        {"policy",
         "policy: one of three Postfix primaries' policy service hangs 5 s in for 120 s, 200/s over 300 domains"},
        traffic, hang_at, [&] {
            std::this_thread::sleep_for(hang_at);
            service.hang(true);
            answered_before = service.answered();
            std::this_thread::sleep_for(hang_for);
            read_by_its_end = service.requests().size();
            service.hang(false);
        });
    std::printf("  policy requests: %zu answered before the hang, %zu read while it hung, %zu after it\n\n",
                answered_before, read_by_its_end - answered_before, service.requests().size() - read_by_its_end);
}

// ---------------------------------------------------------------------------------------
// Primaries slow on purpose, and bursts: every primary answers within the program's limits,
// so that an unknown address accepted unchecked is a wrong verdict.

// A Postfix policy service that answers every request DUNNO after delay, as one that asks a
// slow backend of its own at each RCPT. A thread per connection (each smtpd process keeps
// one); every wait bounded; stopped, and the connections closed, when destroyed.
class SlowPolicyService {
public:
    explicit SlowPolicyService(std::chrono::milliseconds delay)
        : delay(delay), acceptor([this] { accept_all(); }) {}
    ~SlowPolicyService() {
        stopping = true;
        acceptor.join();
        for (std::thread& worker : workers) worker.join();
    }
    SlowPolicyService(const SlowPolicyService&) = delete;
    SlowPolicyService& operator=(const SlowPolicyService&) = delete;

    std::uint16_t port() const { return listener.port(); }
    unsigned answered() const { return answered_count; }

private:
    void accept_all() {
        while (!stopping) {
            pollfd p{listener.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;  // bounded, so that it looks at its flag often
            const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string pending;
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                pending.erase(0, end + 2);
                std::this_thread::sleep_for(delay);
                static const std::string dunno = "action=DUNNO\n\n";
                ::send(fd, dunno.data(), dunno.size(), MSG_NOSIGNAL);
                ++answered_count;
            }
        }
        ::close(fd);
    }

    // Each smtpd process keeps a connection of its own: room for a burst of them.
    test_support::LoopbackListener listener{128};
    const std::chrono::milliseconds delay;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned> answered_count{0};
    std::vector<std::thread> workers;  // the acceptor's own until it has ended
    std::thread acceptor;              // last: starts once the rest stands
};

// count requests for domain in the second from burst_at, 9 in 10 for addresses unknown to
// its primary (the others "alice<n>", known), beside 10 a second for other_domain for
// length, every other one known.
std::vector<request> burst_traffic(unsigned count, const std::string& domain, std::uint16_t port,
                                   const std::string& other_domain, std::uint16_t other_port,
                                   clock_type::duration burst_at, clock_type::duration length) {
    auto user = [](unsigned n, bool known) { return (known ? "alice" : "u") + std::to_string(n); };
    auto burst = steady(
        1s, count, [&](unsigned n) { return for_address(user(n, n % 10 == 0), domain, port, n % 10 == 0, true); });
    for (request& r : burst) r.at += burst_at;
    return merged(burst, steady(length, 10, [&](unsigned n) {
                      return for_address(user(n, n % 2 == 0), other_domain, other_port, n % 2 == 0, false);
                  }));
}

constexpr auto burst_at = 2s, burst_length = 15s;
const kinds burst_kinds{"burst domain", "other domain"};

// The mailboxes alice0, alice1, ... up to count of them.
std::set<std::string> numbered_mailboxes(unsigned count) {
    std::set<std::string> names;
    for (unsigned i = 0; i < count; ++i) names.insert("alice" + std::to_string(i));
    return names;
}

void burst_postfix(const std::string& program, const std::string& name, unsigned count) {
    SlowPolicyService service(30ms);
    apptest::PostfixServer slow("burst.test", numbered_mailboxes(count), policy_first(service.port()));
    apptest::PostfixServer other("steady.test", numbered_mailboxes(200));
    for (const apptest::PostfixServer* postfix : {&slow, &other})
        if (!postfix->running()) {
            std::printf("%s: Postfix does not run: %s\n\n", name.c_str(), postfix->failure().c_str());
            return;
        }
    ProgramDir where([&](apptest::TestDatabase& db) {
        db.add_server("burst.test", "127.0.0.1", slow.port(), 1);
        db.add_server("steady.test", "127.0.0.1", other.port(), 1);
    });
    run(program, where,
        {name,
         name + ": " + std::to_string(count) +
             " in 1 s, 2 s in, for a Postfix's domain whose policy service answers each RCPT in 30 ms, 9 in 10 "
             "unknown; another Postfix's domain at 10/s, 15 s",
         1s, burst_kinds},
        burst_traffic(count, "burst.test", slow.port(), "steady.test", other.port(), burst_at, burst_length),
        burst_at, [] {});
    std::printf("  policy requests answered: %u\n\n", service.answered());
}

void burst_scripted(const std::string& program) {
    apptest::SmtpPeer slow(std::set<std::string>{});
    slow.set_recording(false);
    slow.set_greeting([](unsigned) {
        std::this_thread::sleep_for(20ms);
        return apptest::say("220 primary.test ESMTP ready");
    });
    slow.set_responder([&slow](const std::string& command, unsigned) {
        std::this_thread::sleep_for(20ms);
        return answer_by_name(slow, command);
    });
    apptest::SmtpPeer healthy(std::set<std::string>{});
    healthy.set_recording(false);
    healthy.set_responder(
        [&healthy](const std::string& command, unsigned) { return answer_by_name(healthy, command); });
    ProgramDir where([&](apptest::TestDatabase& db) {
        db.add_server("burst.test", "127.0.0.1", slow.port(), 1);
        db.add_server("steady.test", "127.0.0.1", healthy.port(), 1);
    });
    run(program, where,
        {"burst-scripted",
         "burst-scripted: 200 in 1 s, 2 s in, for the domain of a primary answering everything in 20 ms, 9 in 10 "
         "unknown; a healthy primary's domain at 10/s, 15 s",
         1s, burst_kinds},
        burst_traffic(200, "burst.test", slow.port(), "steady.test", healthy.port(), burst_at, burst_length),
        burst_at, [] {});
}

// A scripted primary that refuses unknown recipients after delay(refusals before it in the
// session, or in the message when per_message: since the last MAIL), known ones ("alice...")
// at once. Owns its peer.
class Tarpit {
public:
    Tarpit(std::function<clock_type::duration(unsigned refused_before)> delay, bool per_message)
        : delay(std::move(delay)), per_message(per_message) {
        peer.set_recording(false);
        peer.set_responder(
            [this](const std::string& command, unsigned connection) { return answer(command, connection); });
    }
    ~Tarpit() { stopping = true; }  // ends the delays under way before the peer joins its threads
    std::uint16_t port() const { return peer.port(); }

private:
    apptest::PeerAnswer answer(const std::string& command, unsigned connection) {
        if (per_message && starts_with(command, "MAIL")) {
            std::lock_guard<std::mutex> guard(mutex);
            refused[connection] = 0;
        }
        if (!starts_with(command, "RCPT") || command.find("<alice") != std::string::npos)
            return answer_by_name(peer, command);
        unsigned before;
        {
            std::lock_guard<std::mutex> guard(mutex);
            before = refused[connection]++;
        }
        const auto until = clock_type::now() + delay(before);
        while (!stopping && clock_type::now() < until) std::this_thread::sleep_for(100ms);
        return apptest::say("550 5.1.1 Recipient address rejected: User unknown");
    }

    const std::function<clock_type::duration(unsigned)> delay;
    const bool per_message;
    std::atomic<bool> stopping{false};
    std::mutex mutex;                                 // guards refused
    std::map<unsigned, unsigned> refused;             // refusals so far, by connection
    apptest::SmtpPeer peer{std::set<std::string>{}};  // last: its threads use the rest
};

// The tarpit's 5 domains at the pace (one every `every`) for length, 4 in 5 unknown, beside the
// healthy primary's 10 domains at 10 a second.
void tarpit(const std::string& program, const std::string& name, const std::string& title,
            const std::function<clock_type::duration(unsigned)>& delay, bool per_message,
            clock_type::duration every, clock_type::duration length) {
    Tarpit slow(delay, per_message);
    apptest::SmtpPeer healthy(std::set<std::string>{});
    healthy.set_recording(false);
    healthy.set_responder(
        [&healthy](const std::string& command, unsigned) { return answer_by_name(healthy, command); });
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < 10; ++i)
            db.add_server("h" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(healthy.port()), 1);
        for (unsigned i = 0; i < 5; ++i)
            db.add_server("t" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(slow.port()), 1);
    });
    auto user = [](unsigned n, bool known) { return (known ? "alice" : "bob") + std::to_string(n); };
    std::vector<request> traffic;
    unsigned n = 0;
    // Every fifth known, each domain in turn getting its share of them.
    for (auto at = clock_type::duration::zero(); at < length; at += every, ++n) {
        request r = for_address(user(n, n % 5 == 0), "t" + std::to_string((n + n / 5) % 5) + ".test", slow.port(),
                                n % 5 == 0, true);
        r.at = at;
        traffic.push_back(r);
    }
    traffic = merged(traffic, steady(length, 10, [&](unsigned m) {
                         return for_address(user(m, m % 2 == 0), "h" + std::to_string(m % 10) + ".test",
                                            healthy.port(), m % 2 == 0, false);
                     }));
    run(program, where, {name, title, 10s, {"tarpit's domains", "other domains"}}, traffic, 0s, [] {});
}

void soak(const std::string& program) {
    const auto postfix = start_postfix("soak");
    if (postfix.empty()) return;
    ProgramDir where = postfix_program_dir(postfix);
    run(program, where,
        {"soak",
         "soak: three Postfix primaries, 200/s over 300 domains, nothing failing, 60 s",
         5s,
         {"first primary's domains", "the two others' domains"}},
        postfix_traffic(postfix, 60s), 0s, [] {});
}

// ---------------------------------------------------------------------------------------
// Primaries named by host name, and a name server that says nothing or answers late.

// The scripted name server the program is to ask; none when it cannot be (binding port 53 and
// giving the program a resolv.conf of its own need root), said on standard output.
std::unique_ptr<test_support::DnsStub> open_name_server(const std::string& scenario) {
    if (const std::string& why = test_support::private_mounts_unavailable(); !why.empty()) {
        std::printf("%s: skipped, the program cannot be given a resolv.conf of its own: %s\n\n", scenario.c_str(),
                    why.c_str());
        return nullptr;
    }
    std::string why_not;
    std::unique_ptr<test_support::DnsStub> stub = test_support::DnsStub::open(why_not);
    if (!stub) std::printf("%s: skipped, no scripted name server: %s\n\n", scenario.c_str(), why_not.c_str());
    return stub;
}

// A scripted primary that answers at once and knows the addresses whose local part begins
// with "alice".
std::unique_ptr<apptest::SmtpPeer> answering_primary() {
    auto peer = std::make_unique<apptest::SmtpPeer>(std::set<std::string>{});
    apptest::SmtpPeer& answering = *peer;
    answering.set_recording(false);
    answering.set_responder(
        [&answering](const std::string& command, unsigned) { return answer_by_name(answering, command); });
    return peer;
}

// What happens beside the traffic of a scenario where nothing does.
void nothing_meanwhile() {}

constexpr unsigned address_domains = 10;

std::string address_domain(unsigned i) { return "h" + std::to_string(i) + ".test"; }

// A new address each time, known to its primary every other time.
std::string alternate_user(unsigned n) { return (n % 2 == 0 ? "alice" : "bob") + std::to_string(n); }

// 10 a second for length over the domains listed by address, on the primary at port.
std::vector<request> address_traffic(clock_type::duration length, std::uint16_t port) {
    return steady(length, 10, [port](unsigned n) {
        return for_address(alternate_user(n), address_domain(n % address_domains), port, n % 2 == 0, false);
    });
}

// Queries the name server got for the names, in all and the most for one.
void print_queries(const test_support::DnsStub& stub, const std::vector<std::string>& names) {
    unsigned most = 0;
    for (const std::string& name : names) most = std::max(most, stub.queries_for(name));
    std::printf("  name server: %u queries, at most %u for one of the %zu names\n\n", stub.queries(), most,
                names.size());
}

// 30 domains each listing names host names of their own, none ever resolved, the name server
// silent from the start and glibc's own time for a lookup; 5 a second for them, beside the
// domains listed by address at 10 a second, for 60 s.
void silent_resolver(const std::string& program, unsigned names) {
    constexpr auto length = 60s;
    constexpr unsigned named_domains = 30;
    const std::string name = "resolver" + std::to_string(names);
    const std::unique_ptr<test_support::DnsStub> stub = open_name_server(name);
    if (!stub) return;
    stub->set_silent(true);
    const auto named = answering_primary();  // never asked: no name of its resolves
    const auto healthy = answering_primary();
    auto domain = [](unsigned i) { return "r" + std::to_string(i) + ".test"; };
    auto host = [&domain](unsigned i, unsigned j) { return "mx" + std::to_string(j) + "." + domain(i); };
    std::vector<std::string> hosts;
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < address_domains; ++i)
            db.add_server(address_domain(i), "127.0.0.1", static_cast<int>(healthy->port()), 1);
        for (unsigned i = 0; i < named_domains; ++i)
            for (unsigned j = 0; j < names; ++j) {
                db.add_server(domain(i), host(i, j), static_cast<int>(named->port()), static_cast<int>(j + 1));
                hosts.push_back(host(i, j));
            }
    });
    // The verdict of a named domain: its first server's address cannot be resolved.
    auto never_resolved = [&](unsigned n) {
        const unsigned i = n % named_domains;
        const std::string unresolved = "FAILURE \"Unable to resolve the address of server " + host(i, 0) + "\"";
        return request{{}, "u" + std::to_string(n) + "@" + domain(i), true, false, false, unresolved, ""};
    };
    const std::string listing = names == 1 ? "a host name" : std::to_string(names) + " host names";
    const shown how{name,
                    name + ": the name server silent from the start, 30 domains listing " + listing +
                        " each, none ever resolved, at 5/s, beside 10 domains listed by address at 10/s, 60 s",
                    5s,
                    {"domains listing names", "domains listed by address", "FAILURE unresolved"},
                    true};
    const auto traffic = merged(steady(length, 5, never_resolved), address_traffic(length, healthy->port()));
    const auto files = stub->name_service_files(where.dir.path());
    run(program, where, how, traffic, 0s, nothing_meanwhile, files);
    print_queries(*stub, hosts);
}

// Ten domains naming one host, the name server answering every query after 1.5 s: 60 new
// addresses over them at 20 a second, beside the domains listed by address at 10 a second.
void slow_resolver(const std::string& program) {
    constexpr auto length = 3s;
    constexpr unsigned named_domains = 10;
    const std::string host = "mx.slow.test";
    const std::unique_ptr<test_support::DnsStub> stub = open_name_server("resolver-slow");
    if (!stub) return;
    stub->set(host, "127.0.0.1");
    stub->set_delay(1500ms);
    const auto named = answering_primary();
    const auto healthy = answering_primary();
    auto domain = [](unsigned i) { return "s" + std::to_string(i) + ".test"; };
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < address_domains; ++i)
            db.add_server(address_domain(i), "127.0.0.1", static_cast<int>(healthy->port()), 1);
        for (unsigned i = 0; i < named_domains; ++i)
            db.add_server(domain(i), host, static_cast<int>(named->port()), 1);
    });
    auto traffic = steady(length, 20, [&](unsigned n) {
        return for_address(alternate_user(n), domain(n % named_domains), named->port(), n % 2 == 0, true);
    });
    const shown how{"resolver-slow",
                    "resolver-slow: the name server answers every query after 1.5 s, 10 domains naming one host "
                    "at 20/s, beside 10 domains listed by address at 10/s, 3 s",
                    1s,
                    {"domains naming the host", "domains listed by address"},
                    true};
    const auto files = stub->name_service_files(where.dir.path());
    run(program, where, how, merged(traffic, address_traffic(length, healthy->port())), 0s, nothing_meanwhile,
        files);
    print_queries(*stub, {host});
}

// ---------------------------------------------------------------------------------------
// Many domains on one primary, one of them asked far more than the rest; primaries that never
// answer RCPT beside one that answers; a name server that stops answering.

// A new address each time: "alice<n>" when its primary knows it, "bob<n>" when not.
std::string numbered_user(unsigned n, bool known) { return (known ? "alice" : "bob") + std::to_string(n); }

// per_second new addresses a second for length over count domains, domain(0) to domain(count
// - 1) in turn, on the primary at port, one in known_every known to it.
std::vector<request> domains_traffic(clock_type::duration length, unsigned per_second, unsigned count,
                                     const std::function<std::string(unsigned)>& domain, std::uint16_t port,
                                     unsigned known_every, bool studied) {
    return steady(length, per_second, [&](unsigned n) {
        const bool known = n % known_every == 0;
        return for_address(numbered_user(n, known), domain(n % count), port, known, studied);
    });
}

// A scripted primary that knows the addresses whose local part begins with "alice" and answers
// the commands beginning with late after delay, the rest at once; every command and its
// greeting when late is empty.
std::unique_ptr<apptest::SmtpPeer> late_primary(std::chrono::milliseconds delay, const std::string& late) {
    auto peer = answering_primary();
    apptest::SmtpPeer& primary = *peer;
    if (late.empty())
        primary.set_greeting([delay](unsigned) {
            std::this_thread::sleep_for(delay);
            return apptest::say("220 primary.test ESMTP ready");
        });
    primary.set_responder([&primary, delay, late](const std::string& command, unsigned) {
        if (starts_with(command, late)) std::this_thread::sleep_for(delay);
        return answer_by_name(primary, command);
    });
    return peer;
}

constexpr unsigned many_domains = 300;

std::string many_domain(unsigned i) { return "m" + std::to_string(i) + ".test"; }

// The 300 domains, all on the primary at port.
ProgramDir many_domains_dir(std::uint16_t port) {
    return ProgramDir([port](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < many_domains; ++i) db.add_server(many_domain(i), "127.0.0.1", port, 1);
    });
}

// The first of the 300 domains at studied_per_second, 9 in 10 addresses unknown, beside the
// other 299 at others_per_second, every other one known; all on the primary at port.
std::vector<request> one_of_many_traffic(clock_type::duration length, unsigned studied_per_second,
                                         unsigned others_per_second, std::uint16_t port) {
    return merged(domains_traffic(length, studied_per_second, 1, many_domain, port, 10, true),
                  domains_traffic(
                      length, others_per_second, many_domains - 1, [](unsigned i) { return many_domain(i + 1); },
                      port, 2, false));
}

void attack_postfix(const std::string& program) {
    constexpr auto length = 50s;
    constexpr unsigned attack_per_second = 60;
    SlowPolicyService service(30ms);
    std::vector<std::string> domains;
    for (unsigned i = 0; i < many_domains; ++i) domains.push_back(many_domain(i));
    // The known addresses of the traffic, mailboxes of every domain: the attack's reach the
    // highest number, one more than its pace times its length when a turn is not a whole
    // number of nanoseconds.
    apptest::PostfixServer postfix(
        domains, numbered_mailboxes(attack_per_second * static_cast<unsigned>(length.count()) + 1),
        policy_first(service.port()));
    if (!postfix.running()) {
        std::printf("attack-postfix: Postfix does not run: %s\n\n", postfix.failure().c_str());
        return;
    }
    ProgramDir where = many_domains_dir(postfix.port());
    run(program, where,
        {"attack-postfix",
         "attack-postfix: a Postfix of 300 domains whose policy service answers each RCPT in 30 ms, a dictionary "
         "attack on one of them at 60/s, 9 in 10 unknown, beside the other 299 at 20/s, 50 s",
         5s,
         {"attacked domain", "other domains"},
         true},
        one_of_many_traffic(length, attack_per_second, 20, postfix.port()), 0s, nothing_meanwhile);
    std::printf("  policy requests answered: %u\n\n", service.answered());
}

void busy_domain(const std::string& program) {
    const auto primary = late_primary(50ms, "RCPT");
    ProgramDir where = many_domains_dir(primary->port());
    run(program, where,
        {"busy-domain",
         "busy-domain: a primary of 300 domains answering each RCPT in 50 ms, one domain at 40/s, 9 in 10 "
         "unknown, beside the other 299 at 60/s, 60 s",
         5s,
         {"busy domain", "other domains"},
         true},
        one_of_many_traffic(60s, 40, 60, primary->port()), 0s, nothing_meanwhile);
}

// Beside the two primaries that never answer RCPT: a primary that answers every command, its
// greeting included, after delay, with its domains and their pace.
struct beside_hung {
    const char* name;
    const char* primary;  // what it is, for the title
    const char* domains_name;
    std::chrono::milliseconds delay;
    unsigned domains, per_second;
};

const beside_hung hung_cases[] = {
    {"hung-rcpt-fast", "a primary answering at once", "fast primary's domains", 0ms, 10, 10},
    {"hung-rcpt-working", "a primary answering each command in 0.25 s", "working primary's domains", 250ms, 100,
     15},
};

// Two primaries that answer up to MAIL and never RCPT from the start, 10 domains each at 8 and
// 3 new addresses a second, beside another primary's domains; 60 s.
void hung_rcpt(const std::string& program, const beside_hung& beside) {
    constexpr auto length = 60s;
    constexpr unsigned hung_domains = 10, hung_per_second[] = {8, 3};
    std::vector<std::unique_ptr<FailingPrimary>> hung;
    for (unsigned p = 0; p < std::size(hung_per_second); ++p) {
        hung.push_back(std::make_unique<FailingPrimary>(failure::mute_rcpt));
        hung.back()->fail();  // from the start: its first session already waits on RCPT for good
    }
    const auto working = late_primary(beside.delay, "");
    auto hung_domain = [](unsigned p) {
        return [p](unsigned i) { return "x" + std::to_string(p) + "d" + std::to_string(i) + ".test"; };
    };
    auto working_domain = [](unsigned i) { return "w" + std::to_string(i) + ".test"; };
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned p = 0; p < hung.size(); ++p)
            for (unsigned i = 0; i < hung_domains; ++i)
                db.add_server(hung_domain(p)(i), "127.0.0.1", hung[p]->port(), 1);
        for (unsigned i = 0; i < beside.domains; ++i)
            db.add_server(working_domain(i), "127.0.0.1", working->port(), 1);
    });
    auto traffic = domains_traffic(length, beside.per_second, beside.domains, working_domain, working->port(), 2,
                                   false);
    for (unsigned p = 0; p < hung.size(); ++p)
        traffic = merged(traffic, domains_traffic(length, hung_per_second[p], hung_domains, hung_domain(p),
                                                  hung[p]->port(), 2, true));
    unchecked_allowed_from(traffic, 0s);
    const std::string title = std::string(beside.name) +
                              ": two primaries answering up to MAIL and never RCPT from the start, 10 domains each "
                              "at 8/s and 3/s, beside " +
                              beside.primary + ", " + std::to_string(beside.domains) + " domains at " +
                              std::to_string(beside.per_second) + "/s, 60 s";
    run(program, where, {beside.name, title, 5s, {"hung primaries' domains", beside.domains_name}, true}, traffic,
        0s, nothing_meanwhile);
}

// 300 domains each naming a host of their own, all on one primary, at 20 new addresses a
// second, the name server answering until 25 s in and silent from then on; beside the domains
// listed by address at 10 a second, for 110 s.
void resolver_due(const std::string& program) {
    constexpr auto length = 110s, silent_at = 25s;
    constexpr unsigned named_domains = 300;
    const std::unique_ptr<test_support::DnsStub> stub = open_name_server("resolver-due");
    if (!stub) return;
    const auto named = answering_primary();
    const auto healthy = answering_primary();
    auto domain = [](unsigned i) { return "r" + std::to_string(i) + ".test"; };
    std::vector<std::string> hosts;
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < address_domains; ++i)
            db.add_server(address_domain(i), "127.0.0.1", static_cast<int>(healthy->port()), 1);
        for (unsigned i = 0; i < named_domains; ++i) {
            hosts.push_back("mx." + domain(i));
            stub->set(hosts.back(), "127.0.0.1");
            db.add_server(domain(i), hosts.back(), static_cast<int>(named->port()), 1);
        }
    });
    const shown how{
        "resolver-due",
        "resolver-due: the name server answers until 25 s in, then is silent; 300 domains naming a host "
        "each at 20/s, beside 10 domains listed by address at 10/s, 110 s",
        5s,
        {"domains naming a host", "domains listed by address"},
        true};
    const auto traffic = merged(domains_traffic(length, 20, named_domains, domain, named->port(), 2, true),
                                address_traffic(length, healthy->port()));
    const auto files = stub->name_service_files(where.dir.path());
    auto go_silent = [&stub, silent_at] {
        std::this_thread::sleep_for(silent_at);
        stub->set_silent(true);
    };
    run(program, where, how, traffic, silent_at, go_silent, files);
    print_queries(*stub, hosts);
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = MERVALE_PROGRAM;
    std::set<std::string> scenarios;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--spread")
            spread = true;
        else if (arg == "--log" && i + 1 < argc)
            log_prefix = argv[++i];
        else if (i == 1 && arg.find('/') != std::string::npos)
            program = arg;
        else
            scenarios.insert(arg);
    }
    auto wanted = [&scenarios](const std::string& name) { return scenarios.empty() || scenarios.count(name) > 0; };
    std::printf("program: %s%s\n\n", program.c_str(),
                spread ? ", each request at a random moment of its turn" : "");
    if (wanted("dropped")) dropped(program);
    if (wanted("stopped15")) stopped(program, 15s);
    if (wanted("stopped60")) stopped(program, 60s);
    const std::string beside = " 10 s in, 30 domains at 5/s, beside 10 healthy domains at 10/s, 110 s";
    if (wanted("mute-helo"))
        scripted(program, "mute-helo", "mute-helo: a primary greets and never answers HELO" + beside,
                 failure::mute_helo, 1, 30, 5);
    if (wanted("mute-mail"))
        scripted(program, "mute-mail", "mute-mail: a primary answers HELO and never MAIL" + beside,
                 failure::mute_mail, 1, 30, 5);
    if (wanted("mute-rcpt"))
        scripted(program, "mute-rcpt", "mute-rcpt: a primary answers up to MAIL and never RCPT" + beside,
                 failure::mute_rcpt, 1, 30, 5);
    if (wanted("five"))
        scripted(program, "five",
                 "five: five primaries greet and never answer HELO 10 s in, 10 domains at 5/s each, beside 10 "
                 "healthy domains at 10/s, 110 s",
                 failure::mute_helo, 5, 10, 5);
    if (wanted("flapping"))
        scripted(program, "flapping", "flapping: a primary silent 5 s, answering 5 s, from" + beside,
                 failure::flapping, 1, 30, 5);
    if (wanted("policy")) policy(program);
    if (wanted("burst-postfix")) burst_postfix(program, "burst-postfix", 200);
    if (wanted("burst-postfix100")) burst_postfix(program, "burst-postfix100", 100);
    if (wanted("burst-scripted")) burst_scripted(program);
    if (wanted("tarpit20"))
        tarpit(
            program, "tarpit20",
            "tarpit20: a primary refusing each unknown recipient after 20 s + 10 s per refusal before it in the "
            "session, 5 domains at 0.3/s, 4 in 5 unknown, beside 10 healthy domains at 10/s, 100 s",
            [](unsigned before) { return std::chrono::seconds(before * 10 + 20); }, false,
            std::chrono::milliseconds(10000) / 3, 100s);
    if (wanted("tarpit20-message"))
        tarpit(
            program, "tarpit20-message",
            "tarpit20-message: as tarpit20, the refusals counted since the last MAIL (every check's refusal after "
            "20 s)",
            [](unsigned before) { return std::chrono::seconds(before * 10 + 20); }, true,
            std::chrono::milliseconds(10000) / 3, 100s);
    if (wanted("tarpit12"))
        tarpit(
            program, "tarpit12",
            "tarpit12: a primary refusing each unknown recipient after 12 s, 5 domains at 0.5/s, 4 in 5 unknown, "
            "beside 10 healthy domains at 10/s, 120 s",
            [](unsigned) { return std::chrono::seconds(12); }, false, 2s, 120s);
    if (wanted("soak")) soak(program);
    for (unsigned names = 1; names <= 3; ++names)
        if (wanted("resolver" + std::to_string(names))) silent_resolver(program, names);
    if (wanted("resolver-slow")) slow_resolver(program);
    if (wanted("attack-postfix")) attack_postfix(program);
    if (wanted("busy-domain")) busy_domain(program);
    for (const beside_hung& beside : hung_cases)
        if (wanted(beside.name)) hung_rcpt(program, beside);
    if (wanted("resolver-due")) resolver_due(program);
    return 0;
}
