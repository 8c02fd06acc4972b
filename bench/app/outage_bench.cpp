// A primary's outage under steady traffic, with the real program's time limits: the built
// program (or another build of it, named on the command line) driven over its pipes as the
// mail server drives it. Prints, for every 5 s, how many requests the helper refused for
// want of room in its queue, for the failed primary's domains and for the others', and how
// long the slowest reply of each took; then, for the whole run, how many of the other
// domains' replies were not their primary's verdict, how many of the failed primary's were
// a FAILURE of any kind, and when the refusals came, from the outage's start.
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
//
// The healthy scripted primary knows the addresses whose local part begins with "alice",
// which the traffic makes up half the time; the Postfix primaries know none of the
// addresses: every verdict is known in advance.
//
// Each stream of requests is sent at a steady pace, one at the start of each of its turns;
// with --spread, each at a random moment of its turn, the pace kept.
//
// Run: build/release/bench/app/outage_bench [program] [--spread] [scenario...]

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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "dropping_listener.h"
#include "helper_process.h"
#include "loopback.h"
#include "policy_service.h"
#include "postfix_server.h"
#include "smtp_peer.h"
#include "temp_dir.h"
#include "test_database.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto window = 5s;

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// One request of the traffic: for the failed primary's domains or another's, with the
// replies that are right for it (the text after the request's number).
struct request {
    clock_type::duration at;
    std::string address;
    bool failed_primary;
    std::string verdict;     // its primary's: "ROUTED <route>" or "ERROR Username not found"
    std::string unverified;  // routed to its primary without a verdict, as the helper fails open
};

// A request for user@domain, whose primary is 127.0.0.1:port and knows the address or not.
request for_address(const std::string& user, const std::string& domain, std::uint16_t port, bool known,
                    bool failed_primary) {
    const std::string routed = "ROUTED " + apptest::route(user, domain, port);
    return request{{}, user + "@" + domain, failed_primary, known ? routed : "ERROR Username not found", routed};
}

struct window_counts {
    unsigned sent[2] = {0, 0};
    unsigned refused[2] = {0, 0};
    double slowest_ms[2] = {0, 0};
};

// Over the whole run, for one kind of domain.
struct reply_counts {
    unsigned sent = 0;
    unsigned answered = 0;
    unsigned refused = 0;         // FAILURE for want of room in the queue
    unsigned other_failures = 0;  // FAILURE of any other kind
    unsigned wrong = 0;           // neither FAILURE nor a reply right for the request
    unsigned verdicts = 0;        // an unknown address refused: a check that came to its end
    std::optional<clock_type::duration> first_refused, last_refused;  // when sent
};

struct results {
    std::vector<window_counts> windows;
    reply_counts counts[2];  // [failed_primary]
};

void count_reply(reply_counts& c, const request& r, const std::string& text) {
    ++c.answered;
    if (starts_with(text, "FAILURE")) {
        if (text.find("Too many requests") == std::string::npos) {
            ++c.other_failures;
            return;
        }
        ++c.refused;
        if (!c.first_refused) c.first_refused = r.at;
        c.first_refused = std::min(*c.first_refused, r.at);
        c.last_refused = std::max(c.last_refused.value_or(r.at), r.at);
        return;
    }
    // Another primary's requests must get its verdict; the failed primary's may be routed
    // unverified instead.
    if (text == r.verdict && r.verdict != r.unverified) ++c.verdicts;
    if (text != r.verdict && (!r.failed_primary || text != r.unverified)) ++c.wrong;
}

// Plays the traffic on the program and counts, per window of sending time, the refusals
// and the slowest reply of each kind. during runs on a thread of its own from the start.
results play(apptest::HelperProcess& program, const std::vector<request>& traffic,
             const std::function<void()>& during) {
    std::vector<clock_type::time_point> sent_at(traffic.size());
    results out;
    out.windows.resize(static_cast<std::size_t>(traffic.back().at / window) + 1);
    for (const request& r : traffic) ++out.counts[r.failed_primary].sent;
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
    std::string pending;
    char chunk[65536];
    for (std::size_t answered = 0; answered < traffic.size();) {
        pollfd p{program.output_fd(), POLLIN, 0};
        // Long enough for the old program's longest wait on a silent primary, step by step.
        if (::poll(&p, 1, 300000) <= 0) break;
        const ssize_t n = ::read(program.output_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            const std::string line = pending.substr(start, end - start);
            start = end + 1;
            if (line.rfind("* ", 0) == 0) continue;
            const std::size_t space = line.find(' ');
            const std::size_t i = std::stoul(line) - 1;
            const request& r = traffic.at(i);
            window_counts& w = out.windows.at(static_cast<std::size_t>(r.at / window));
            std::lock_guard<std::mutex> guard(lock);
            const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - sent_at[i]).count();
            ++w.sent[r.failed_primary];
            if (line.find(" FAILURE ") != std::string::npos && line.find("Too many requests") != std::string::npos)
                ++w.refused[r.failed_primary];
            w.slowest_ms[r.failed_primary] = std::max(w.slowest_ms[r.failed_primary], ms);
            count_reply(out.counts[r.failed_primary], r, space == std::string::npos ? "" : line.substr(space + 1));
            ++answered;
        }
        pending.erase(0, start);
    }
    writer.join();
    side.join();
    return out;
}

// "sent from 1.2 s to 3.4 s" after the outage began (negative: before it), of the first
// and the last refused request.
std::string refusal_times(const reply_counts& c, clock_type::duration outage_at) {
    if (!c.first_refused) return "none";
    char text[80];
    std::snprintf(text, sizeof text, "sent from %.1f s to %.1f s",
                  std::chrono::duration<double>(*c.first_refused - outage_at).count(),
                  std::chrono::duration<double>(*c.last_refused - outage_at).count());
    return text;
}

void print(const std::string& scenario, const results& r, clock_type::duration outage_at) {
    std::printf("%s\n  %-9s %28s %28s\n", scenario.c_str(), "window", "failed primary's domains", "other domains");
    std::printf("  %-9s %9s %8s %9s %9s %8s %9s\n", "", "requests", "refused", "slowest", "requests", "refused",
                "slowest");
    for (std::size_t i = 0; i < r.windows.size(); ++i) {
        const window_counts& w = r.windows[i];
        std::printf("  %3zu-%3zu s %9u %8u %7.1f s %9u %8u %7.1f s\n", i * 5, i * 5 + 5, w.sent[1], w.refused[1],
                    w.slowest_ms[1] / 1000, w.sent[0], w.refused[0], w.slowest_ms[0] / 1000);
    }
    const reply_counts &failed = r.counts[1], &other = r.counts[0];
    std::printf("  refused in all: %u of the failed primary's, %u of the others'\n", failed.refused, other.refused);
    const double outage_s = std::chrono::duration<double>(outage_at).count();
    std::printf("  refusals, from the outage's start (%.0f s in): failed primary's %s; others' %s\n", outage_s,
                refusal_times(failed, outage_at).c_str(), refusal_times(other, outage_at).c_str());
    std::printf("  other domains: %u of %u replies not their verdict (%u refused, %u other FAILURE, %u wrong)\n",
                other.refused + other.other_failures + other.wrong, other.sent, other.refused, other.other_failures,
                other.wrong);
    std::printf(
        "  failed primary's domains: %u of %u replies FAILURE (%u refused, %u other), %u wrong, "
        "%u unknown addresses refused by it\n",
        failed.refused + failed.other_failures, failed.sent, failed.refused, failed.other_failures, failed.wrong,
        failed.verdicts);
    if (failed.answered + other.answered < failed.sent + other.sent)
        std::printf("  NEVER ANSWERED: %u of the failed primary's, %u of the others'\n",
                    failed.sent - failed.answered, other.sent - other.answered);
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

// Runs the program, a copy of it in the directory, on the traffic and prints the figures.
void run(const std::string& program, ProgramDir& where, const std::string& title,
         const std::vector<request>& traffic, clock_type::duration outage_at, const std::function<void()>& during) {
    std::filesystem::copy_file(program, where.dir / "mervale");
    apptest::HelperProcess helper(where.dir / "mervale", "mervale", {}, where.dir.path());
    print(title, play(helper, traffic, during), outage_at);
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
    const auto traffic = merged(
        steady(40s, 10,
               [&gone](unsigned n) {
                   return for_address("u" + std::to_string(n), "s" + std::to_string(n % 50) + ".test", gone.port(),
                                      false, true);
               }),
        steady(40s, 10, [&healthy](unsigned n) {
            return for_address("u" + std::to_string(n), "h" + std::to_string(n % 10) + ".test", healthy.port(),
                               false, false);
        }));
    run(program, where,
        "dropped: connections to one primary dropped, 10/s for its 50 domains and 10/s for 10 others, 40 s",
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
void scripted(const std::string& program, const std::string& title, failure how, unsigned primaries,
              unsigned domains_each, unsigned per_second) {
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
    run(program, where, title, traffic, outage_at, [&failing, outage_at] {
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
    run(program, where, title, postfix_traffic(postfix, outage + 20s), 5s, [port, outage] {
        std::this_thread::sleep_for(5s);
        const std::vector<pid_t> processes = postfix_processes(port);
        for (pid_t pid : processes) ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(outage);
        for (pid_t pid : processes) ::kill(pid, SIGCONT);
    });
}

void policy(const std::string& program) {
    constexpr auto hang_at = 5s, hang_for = 120s;
    apptest::PolicyService service(false);
    // The policy service asked first, so that every RCPT waits for it; unknown users are
    // refused with 550 once it has had its say.
    const auto postfix = start_postfix(
        "policy",
        "smtpd_recipient_restrictions = check_policy_service inet:127.0.0.1:" + std::to_string(service.port()) +
            ", reject_unlisted_recipient, permit_mynetworks, reject_unauth_destination\n");
    if (postfix.empty()) return;
    ProgramDir where = postfix_program_dir(postfix);
    std::size_t answered_before = 0, read_by_its_end = 0;
    run(program, where,
        "policy: one of three Postfix primaries' policy service hangs 5 s in for 120 s, 200/s over 300 domains",
        postfix_traffic(postfix, 140s), hang_at, [&] {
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

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : MERVALE_PROGRAM;
    std::set<std::string> scenarios;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--spread")
            spread = true;
        else
            scenarios.insert(argv[i]);
    }
    auto wanted = [&scenarios](const std::string& name) { return scenarios.empty() || scenarios.count(name) > 0; };
    std::printf("program: %s%s\n\n", program.c_str(),
                spread ? ", each request at a random moment of its turn" : "");
    if (wanted("dropped")) dropped(program);
    if (wanted("stopped15")) stopped(program, 15s);
    if (wanted("stopped60")) stopped(program, 60s);
    const std::string beside = " 10 s in, 30 domains at 5/s, beside 10 healthy domains at 10/s, 110 s";
    if (wanted("mute-helo"))
        scripted(program, "mute-helo: a primary greets and never answers HELO" + beside, failure::mute_helo, 1, 30,
                 5);
    if (wanted("mute-mail"))
        scripted(program, "mute-mail: a primary answers HELO and never MAIL" + beside, failure::mute_mail, 1, 30,
                 5);
    if (wanted("mute-rcpt"))
        scripted(program, "mute-rcpt: a primary answers up to MAIL and never RCPT" + beside, failure::mute_rcpt, 1,
                 30, 5);
    if (wanted("five"))
        scripted(program,
                 "five: five primaries greet and never answer HELO 10 s in, 10 domains at 5/s each, beside 10 "
                 "healthy domains at 10/s, 110 s",
                 failure::mute_helo, 5, 10, 5);
    if (wanted("flapping"))
        scripted(program, "flapping: a primary silent 5 s, answering 5 s, from" + beside, failure::flapping, 1, 30,
                 5);
    if (wanted("policy")) policy(program);
    return 0;
}
