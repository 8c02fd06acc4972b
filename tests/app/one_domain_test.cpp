// One primary serving many domains, under traffic through the built program's pipes: a check
// of one domain that hangs while the primary answers the others costs only that domain; a
// primary slow on purpose from its first seconds is a working primary; a burst whose checks
// are quick gets every verdict.
//
// - A domain hung alone (its RCPT never answered, the others' at once): its requests are
//   refused to retry while its first check waits out the reply limit, then the domain is set
//   aside and its requests routed unverified at once; the other domains keep every verdict and
//   every place. Once with every limit a tenth as long (short_limits_main.cpp, OUTAGE_LIMITS),
//   once with the real ones.
// - A tarpit's second refusal of a session later than the reply limit sets nothing aside.
// - A primary silent at HELO or MAIL, serving one domain: set aside within the silence limit,
//   its requests routed unverified, none refused as if it answered.
// - A primary whose answers to RCPT take 2 to 5 s from its start, or 1.5 s with a pause of 3 s:
//   every verdict, nothing refused. The real limits.
// - A real Exim tarpitting unknown recipients as common MX recipes do (20 s for a message's
//   first refusal), with or without a dictionary attack on one of its domains: the other
//   domains keep every verdict and every place, and the attack's unknown addresses are checked
//   or refused to retry, never routed unchecked. The real limits.
// - 40 new addresses at the same moment over 4 domains of a real Postfix (a message to 40
//   recipients): every verdict. The real limits.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "exim_server.h"
#include "known_by_name.h"
#include "postfix_server.h"
#include "smtp_peer.h"
#include "steady_traffic.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using request = SteadyTraffic::request;

// Room for a machine busy with sanitizer builds, past a limit.
constexpr auto margin = 1s;
// A request answered within this was not held up by anything.
constexpr auto at_once = 1s;

// Every other address known, each a new one: checked, never read from the cache.
std::string every_other(unsigned turn, unsigned seq) {
    return (turn % 2 == 0 ? "alice" : "bob") + std::to_string(seq);
}

std::string busy_refusal(unsigned seq) {
    return std::to_string(seq) +
           " FAILURE \"Server 127.0.0.1 (127.0.0.1) is busy with other requests for the domain, try again in a "
           "few seconds.\"";
}

// A primary whose mailboxes are those whose local part begins with "alice".
PeerAnswer answer_by_name(const SmtpPeer& peer, const std::string& command) {
    if (!starts_with(command, "RCPT")) return peer.standard_answer(command);
    if (command.find("<alice") != std::string::npos) return say("250 2.1.5 Ok");
    return say("550 5.1.1 Recipient address rejected: User unknown");
}

class OneDomain : public AppFixture {
protected:
    void serve(const std::vector<std::string>& domains, unsigned port) {
        for (const std::string& name : domains) db().add_server(name, "127.0.0.1", static_cast<int>(port), 1);
    }
    std::set<std::string> cached() {
        const std::vector<std::string> rows = db().cache_rows();
        close_db();
        return {rows.begin(), rows.end()};
    }
    bool logs_containing(unsigned seq, const std::string& text) const {
        for (const std::string& line : process->log_of(seq))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// ---------------------------------------------------------------------------------------
// A domain hung alone.

struct hung_case {
    const char* name;
    const char* program;  // "" for the real one
    clock_type::duration reply_limit, domain_wait, length;
};

void PrintTo(const hung_case& c, std::ostream* out) { *out << c.name; }

class HungDomain : public OneDomain, public ::testing::WithParamInterface<hung_case> {};

// The hung domain at 5 requests a second beside 50 others of the same primary at 20 a second.
TEST_P(HungDomain, CostsOnlyItsOwnRequestsTheFirstReplyLimitOfRefusals) {
    const hung_case& c = GetParam();
    SmtpPeer primary(std::set<std::string>{});
    primary.set_responder([&primary](const std::string& command, unsigned) {
        // Its policy lookup, say, hangs for this one domain.
        if (starts_with(command, "RCPT") && command.find("@hung.test>") != std::string::npos) return nothing();
        return answer_by_name(primary, command);
    });
    const std::vector<std::string> others = numbered_domains("o", 50);
    serve(others, primary.port());
    serve({"hung.test"}, primary.port());
    close_db();
    start({}, c.program);

    constexpr std::size_t hung = 0, other = 1;
    std::vector<SteadyTraffic::stream> streams{{{"hung.test"}, 200ms, every_other}, {others, 50ms, every_other}};
    const std::size_t planned = SteadyTraffic::plan(streams, c.length).size();
    SteadyTraffic traffic(app(), std::move(streams), c.length);
    // The hung domain's retries wait out the reply limit: only the others' replies are waited for.
    traffic.run_until(
        [planned](const std::deque<request>& written) {
            return written.size() == planned && std::all_of(written.begin(), written.end(), [](const request& r) {
                       return r.stream == hung || !r.reply.empty();
                   });
        },
        c.length + c.domain_wait + 5s);
    const std::vector<request> requests = traffic.finish(clock_type::now() + c.domain_wait + margin);
    std::set<std::string> verdicts;
    unsigned at_once_routed = 0;
    for (const request& r : requests) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms: " + r.reply);
        if (r.stream == other) {
            ASSERT_FALSE(r.reply.empty());
            EXPECT_EQ(r.reply, verdict(r, primary.port())) << ::testing::PrintToString(app().log_of(r.seq));
            verdicts.insert(cache_row(r));
            continue;
        }
        if (r.reply.empty()) continue;  // a retry still waiting at the end
        if (r.reply == busy_refusal(r.seq)) {
            // While the first check waits out the reply limit, and no later.
            EXPECT_LT(r.due, c.reply_limit + margin);
            continue;
        }
        EXPECT_EQ(r.reply, routed(r, primary.port()));
        // Routed unverified once the domain is set aside: at once, but for its retries, which
        // wait out the reply limit again.
        if (r.waited() < at_once) {
            EXPECT_TRUE(logs_containing(r.seq, "Domain hung.test is set aside until"))
                << ::testing::PrintToString(app().log_of(r.seq));
            EXPECT_GE(r.due, c.reply_limit - margin);
            ++at_once_routed;
        }
    }
    EXPECT_GT(at_once_routed, 0u);
    EXPECT_EQ(cached(), verdicts);
    // Ended here: a retry hung at RCPT would hold the program's end up to the reply limit.
    process.reset();
}

INSTANTIATE_TEST_SUITE_P(Limits, HungDomain,
                         ::testing::Values(hung_case{"TenthAsLong", MERVALE_OUTAGE_LIMITS_PROGRAM, 3s, 1s, 9s},
                                           hung_case{"Real", "", 30s, 10s, 40s}),
                         [](const ::testing::TestParamInfo<hung_case>& info) {
                             return std::string(info.param.name);
                         });

// A tarpit answering a session's second refusal later than the reply limit (here 3 s, the
// program's limits a tenth as long), while it answers another domain's check: that check fails
// open, and neither the domain nor the primary is set aside for it: the domain's next check, on
// a new session, gets its verdict.
TEST_F(OneDomain, ATarpitsLateSecondRefusalSetsNothingAside) {
    std::mutex lock;                        // outlives the peer's threads
    std::map<unsigned, unsigned> refusals;  // per connection
    SmtpPeer tarpit(std::set<std::string>{});
    tarpit.set_responder([&](const std::string& command, unsigned connection) {
        // Each refusal of a session later than the one before, as Courier's tarpit answers them.
        if (starts_with(command, "RCPT") && command.find("<alice") == std::string::npos) {
            unsigned before = 0;
            {
                const std::lock_guard<std::mutex> guard(lock);
                before = refusals[connection]++;
            }
            std::this_thread::sleep_for(before == 0 ? 300ms : 4s);
        }
        return answer_by_name(tarpit, command);
    });
    serve({"t.test", "o.test"}, tarpit.port());
    close_db();
    start({}, MERVALE_OUTAGE_LIMITS_PROGRAM);

    EXPECT_EQ(ask(1, "bob1@t.test"), "1 ERROR Username not found");
    app().send("2 NEW bob2@t.test");
    // Asked once the domain's check is under way on its session: the other domain's check is then
    // made on a session of its own.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (tarpit.commands().back() != "RCPT TO: <bob2@t.test>" && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ask(3, "alice3@o.test"), "3 ROUTED " + route("alice3", "o.test", tarpit.port()));
    EXPECT_EQ(app().reply("2 ", 10000), "2 ROUTED " + route("bob2", "t.test", tarpit.port()));
    EXPECT_EQ(ask(4, "bob4@t.test"), "4 ERROR Username not found");
    for (const std::string& line : app().lines()) EXPECT_EQ(line.find("set aside"), std::string::npos) << line;
    EXPECT_EQ(cached(), (std::set<std::string>{"bob1@t.test|1|24", "alice3@o.test|0|168", "bob4@t.test|1|24"}));
}

// ---------------------------------------------------------------------------------------
// A primary that hangs at another step, serving one domain.

struct silent_step_case {
    const char* name;
    const char* verb;  // the command it never answers
};

void PrintTo(const silent_step_case& c, std::ostream* out) { *out << c.name; }

class SilentAtAStep : public OneDomain, public ::testing::WithParamInterface<silent_step_case> {};

// Where no server delays on purpose, its silence tells: the requests behind the one check are
// its own, and it is set aside within the silence limit (1 s here, the program's limits a tenth
// as long: short_limits_main.cpp, SILENCE_LIMITS); they are routed unverified then, never
// refused as if it answered.
TEST_P(SilentAtAStep, SetsItAsideWithinTheSilenceLimit) {
    constexpr auto silence = 1s;
    const silent_step_case& c = GetParam();
    SmtpPeer primary(std::set<std::string>{});
    primary.set_responder([&primary, verb = std::string(c.verb)](const std::string& command, unsigned) {
        if (starts_with(command, verb)) return nothing();
        return answer_by_name(primary, command);
    });
    serve({"quiet.test"}, primary.port());
    close_db();
    start({}, MERVALE_SILENCE_LIMITS_PROGRAM);

    constexpr auto length = 1800ms;
    SteadyTraffic traffic(app(), {{{"quiet.test"}, 300ms, every_other}}, length);
    for (const request& r : traffic.finish(traffic.start() + length + 5s)) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        EXPECT_EQ(r.reply, routed(r, primary.port())) << ::testing::PrintToString(app().log_of(r.seq));
        EXPECT_LT(r.answered, silence + margin);
    }
    EXPECT_TRUE(cached().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, SilentAtAStep,
                         ::testing::Values(silent_step_case{"Helo", "HELO"}, silent_step_case{"Mail", "MAIL"}),
                         [](const ::testing::TestParamInfo<silent_step_case>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// A primary slow on purpose from its first seconds.

struct slow_case {
    const char* name;
    // How long the answer to RCPT number n (from 0) takes, asked at `at` since the traffic began.
    std::function<clock_type::duration(unsigned n, clock_type::duration at)> answer_after;
};

void PrintTo(const slow_case& c, std::ostream* out) { *out << c.name; }

class SlowOnPurpose : public OneDomain, public ::testing::WithParamInterface<slow_case> {};

// 5 new addresses a second over 300 domains of the primary for 20 s.
TEST_P(SlowOnPurpose, KeepsEveryVerdictFromItsFirstSeconds) {
    constexpr auto length = 20s;
    const slow_case& c = GetParam();
    std::atomic<unsigned> asked{0};
    clock_type::time_point began = clock_type::now();
    SmtpPeer primary(std::set<std::string>{});
    primary.set_responder([&](const std::string& command, unsigned) {
        if (starts_with(command, "RCPT"))
            std::this_thread::sleep_for(c.answer_after(asked++, clock_type::now() - began));
        return answer_by_name(primary, command);
    });
    const std::vector<std::string> domains = numbered_domains("s", 300);
    serve(domains, primary.port());
    close_db();
    start();

    began = clock_type::now();
    SteadyTraffic traffic(app(), {{domains, 200ms, every_other}}, length);
    const std::vector<request> requests = traffic.finish(traffic.start() + length + 10s);
    std::set<std::string> verdicts;
    for (const request& r : requests) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        EXPECT_EQ(r.reply, verdict(r, primary.port())) << ::testing::PrintToString(app().log_of(r.seq));
        verdicts.insert(cache_row(r));
    }
    EXPECT_EQ(cached(), verdicts);
}

INSTANTIATE_TEST_SUITE_P(Answers, SlowOnPurpose,
                         ::testing::Values(slow_case{"In2To5Seconds",
                                                     [](unsigned n, clock_type::duration) {
                                                         return std::chrono::milliseconds(2000 + n * 997 % 3001);
                                                     }},
                                           // The pause from 8 s to 11 s: what is asked then, or would be answered
                                           // then, is answered at its end.
                                           slow_case{"In1500msPausing3Seconds",
                                                     [](unsigned, clock_type::duration at) {
                                                         const clock_type::duration done = at + 1500ms;
                                                         return done >= 8s && at < 11s
                                                                    ? 11s - at
                                                                    : clock_type::duration(1500ms);
                                                     }}),
                         [](const ::testing::TestParamInfo<slow_case>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// A real Exim's tarpit.

struct tarpit_case {
    const char* name;
    clock_type::duration others_every;  // a new address for one of the other domains every
    unsigned known_of_four;             // of every four of them, known to Exim
    unsigned attack_per_second;         // new addresses for one domain, 9 in 10 unknown; 0: none
};

void PrintTo(const tarpit_case& c, std::ostream* out) { *out << c.name; }

class EximTarpit : public OneDomain, public ::testing::WithParamInterface<tarpit_case> {};

// 100 domains for 30 s. A tarpitted check holds one of Exim's 20 connections for 20 s: the
// others' unknown addresses come at most one a second.
TEST_P(EximTarpit, KeepsTheOtherDomainsEveryVerdictAndTheAttackUncheckedNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "Exim needs root";
    constexpr auto length = 30s;
    constexpr auto tarpit = 20s;
    constexpr std::size_t attack = 0, others = 1;
    const tarpit_case& c = GetParam();
    const std::vector<std::string> domains = numbered_domains("x", 100);
    std::vector<SteadyTraffic::stream> streams{{{domains.begin() + 1, domains.end()},
                                                c.others_every,
                                                [known = c.known_of_four](unsigned turn, unsigned seq) {
                                                    return (turn % 4 < known ? "alice" : "bob") +
                                                           std::to_string(seq);
                                                }}};
    if (c.attack_per_second != 0)
        streams.insert(streams.begin(), {{domains.front()},
                                         std::chrono::duration_cast<clock_type::duration>(1s) / c.attack_per_second,
                                         [](unsigned turn, unsigned seq) {
                                             return (turn % 10 == 0 ? "alice" : "bob") + std::to_string(seq);
                                         }});
    const std::size_t other = c.attack_per_second != 0 ? others : attack;
    std::set<std::string> mailboxes;
    for (const request& r : SteadyTraffic::plan(streams, length))
        if (is_known(r)) mailboxes.insert(r.user);
    EximServer exim(domains, mailboxes);
    ASSERT_TRUE(exim.running()) << exim.failure();
    serve(domains, exim.port());
    close_db();
    start();

    SteadyTraffic traffic(app(), std::move(streams), length);
    const std::vector<request> requests = traffic.finish(traffic.start() + length + tarpit + 15s);
    std::set<std::string> verdicts;
    unsigned others_refused = 0;
    for (const request& r : requests) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms: " + r.reply);
        ASSERT_FALSE(r.reply.empty());
        if (r.reply.find(" FAILURE ") != std::string::npos) {
            // Refused to retry: the attack beyond what its domain's checks get through in time.
            if (r.stream == other) ++others_refused;
            continue;
        }
        EXPECT_EQ(r.reply, verdict(r, exim.port())) << ::testing::PrintToString(app().log_of(r.seq));
        verdicts.insert(cache_row(r));
    }
    EXPECT_EQ(others_refused, 0u);
    EXPECT_EQ(cached(), verdicts);
    EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Traffic, EximTarpit,
                         // Alone, its known recipients answered every 3 s or so: it pauses between
                         // them, and answers the others after 20 s.
                         ::testing::Values(tarpit_case{"Alone", 1s, 1, 0},
                                           tarpit_case{"BesideAnAttackAt60PerSecond", 500ms, 3, 60}),
                         [](const ::testing::TestParamInfo<tarpit_case>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// A burst whose checks are quick.

TEST_F(OneDomain, ABurstOverFourDomainsOfARealPostfixGetsEveryVerdict) {
    if (::geteuid() != 0 || ::access("/usr/sbin/postfix", X_OK) != 0) GTEST_SKIP() << "Postfix needs root";
    constexpr unsigned per_domain = 10;
    const std::vector<std::string> domains = numbered_domains("b", 4);
    std::vector<request> burst;
    std::set<std::string> mailboxes;
    for (unsigned seq = 1; seq <= per_domain * domains.size(); ++seq) {
        request r;
        r.seq = seq;
        r.user = every_other(seq, seq);
        r.domain = domains[seq % domains.size()];
        if (is_known(r)) mailboxes.insert(r.user);
        burst.push_back(r);
    }
    PostfixServer postfix(domains, mailboxes);
    ASSERT_TRUE(postfix.running()) << postfix.failure();
    serve(domains, postfix.port());
    close_db();
    start();

    std::string lines;
    for (const request& r : burst) lines += std::to_string(r.seq) + " NEW " + r.address() + "\n";
    app().send(lines.substr(0, lines.size() - 1));
    std::set<std::string> verdicts;
    for (const request& r : burst) {
        EXPECT_EQ(app().reply(std::to_string(r.seq) + " ", 20000), verdict(r, postfix.port()))
            << ::testing::PrintToString(app().log_of(r.seq));
        verdicts.insert(cache_row(r));
    }
    EXPECT_EQ(cached(), verdicts);
    EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace apptest
