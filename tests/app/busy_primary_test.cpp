// A primary that gives verdicts, but slowly on purpose for one domain, or not to one more
// session while it holds all it allows, or asked much at once about one domain, under traffic
// through the built program's pipes; the real limits.
//
// - A quiet primary slow on purpose for one domain, asked 10 new addresses a second of that
//   domain (a dictionary attack, 9 in 10 unknown): a real Exim tarpitting unknown recipients as
//   common MX recipes do (20 s for a message's first refusal), asked an address of one of its
//   other domains every 8 s besides; a real Postfix whose policy service answers for that
//   domain after 20 s and for the others in 30 ms, asked nothing else. The requests waiting
//   behind the domain's slow check get their verdicts or are refused to retry, never routed
//   unchecked; the other domains keep every verdict and every place; the cache holds exactly
//   the verdicts given.
// - A real Exim at its own connection cap (smtp_accept_max, 20 as shipped), its tarpit holding
//   each session that checks an unknown address for 20 s, greeting the next session with 421
//   while it answers those it holds: no unknown address is routed, the known ones are routed or
//   refused to retry.
// - A real Exim whose per-client cap (smtp_accept_max_per_host, 2 or 1) is held by the sessions
//   the helper keeps idle, asked again longer after its last check than the silence limit: each
//   check is made on a session left idle, and gets its verdict. A real Exim at its cap of 20
//   whose connect ACL holds each greeting 1 s, given a message to 40 recipients over 40 of its
//   domains: the checks it turns away wait for the helper's sessions there, and each gets its
//   verdict.
// - A real Postfix that takes 2 sessions at once from one client, alone or beside a rate limit on
//   the client's connections, given messages to more of its domains at once: every check gets its
//   verdict on the two sessions, within a second, and once Postfix has shown its room, no
//   connection of the helper's is refused.
// - 40 new addresses of one domain at the same moment (a message to 40 recipients, all of them
//   known), three times 3 s apart, at a real Postfix and at a real Exim: every one gets its
//   verdict, and is cached.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "exim_server.h"
#include "known_by_name.h"
#include "policy_service.h"
#include "postfix_server.h"
#include "steady_traffic.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using request = SteadyTraffic::request;

// Room for a machine busy with sanitizer builds, past a limit.
constexpr auto margin = 5s;
// The program's wait for another request's check of the same domain, and for one whole reply.
constexpr auto domain_wait = 10s;
constexpr auto reply_limit = 30s;
// How long the primaries below take on purpose: Exim's tarpit before a message's first refusal,
// the policy service for the slow domain.
constexpr auto slow = 20s;

bool is_failure(const std::string& reply) { return reply.find(" FAILURE ") != std::string::npos; }
bool is_routed(const std::string& reply) { return reply.find(" ROUTED ") != std::string::npos; }

// The mailboxes (local parts, the same in every domain) of the addresses the traffic asks that
// are to be known.
std::set<std::string> mailboxes_of(const std::vector<SteadyTraffic::stream>& streams, clock_type::duration length) {
    std::set<std::string> mailboxes;
    for (const request& r : SteadyTraffic::plan(streams, length))
        if (is_known(r)) mailboxes.insert(r.user);
    return mailboxes;
}

// The first few of texts, for a failure's message.
std::string few(const std::vector<std::string>& texts) {
    std::string listed;
    for (std::size_t i = 0; i < texts.size() && i < 3; ++i) listed += (i == 0 ? "" : ", ") + texts[i];
    return listed;
}

// How many lines of text holds that contain what.
unsigned lines_with(const std::string& text, const std::string& what) {
    unsigned count = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
    return count;
}

// Exim's words for a connection it refuses for want of room, for all clients or for this one.
constexpr const char* exim_refusal = "refused: too many connections";

enum class server_kind { exim, postfix };

// One of the suite's real primaries, final destination of domains with mailboxes: an Exim
// tarpitting unknown recipients as shipped recipes do (EximServer::tarpit_delay), or a Postfix,
// asking a policy service at every RCPT before anything else when given its answer times.
class RealPrimary {
public:
    RealPrimary(server_kind kind, const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
                const PolicyService::answer_time& policy_time = nullptr) {
        if (kind == server_kind::exim) {
            exim = std::make_unique<EximServer>(domains, mailboxes);
            return;
        }
        std::string config;
        if (policy_time) {
            policy = std::make_unique<PolicyService>(false, policy_time);
            config = policy_first(policy->port());
        }
        postfix = std::make_unique<PostfixServer>(domains, mailboxes, config);
    }

    // Why a primary of the kind cannot run on this machine; empty when it can.
    static std::string missing(server_kind kind) {
        if (::geteuid() != 0) return "Exim and Postfix need root";
        if (kind == server_kind::postfix && ::access("/usr/sbin/postfix", X_OK) != 0)
            return "no /usr/sbin/postfix (package postfix)";
        return "";
    }

    bool running() const { return exim ? exim->running() : postfix->running(); }
    std::string failure() const { return exim ? exim->failure() : postfix->failure(); }
    std::uint16_t port() const { return exim ? exim->port() : postfix->port(); }

private:
    std::unique_ptr<PolicyService> policy;  // outlives the Postfix asking it
    std::unique_ptr<PostfixServer> postfix;
    std::unique_ptr<EximServer> exim;
};

class BusyPrimary : public AppFixture {
protected:
    void serve(const std::vector<std::string>& domains, unsigned port) {
        for (const std::string& name : domains) db().add_server(name, "127.0.0.1", static_cast<int>(port), 1);
    }
    // The cache holds every row of required and none but those of allowed.
    void expect_cached(const std::set<std::string>& required, const std::set<std::string>& allowed) {
        const std::vector<std::string> listed = db().cache_rows();
        close_db();
        const std::set<std::string> rows(listed.begin(), listed.end());
        std::vector<std::string> missing, stray;
        std::set_difference(required.begin(), required.end(), rows.begin(), rows.end(),
                            std::back_inserter(missing));
        std::set_difference(rows.begin(), rows.end(), allowed.begin(), allowed.end(), std::back_inserter(stray));
        EXPECT_TRUE(missing.empty()) << missing.size() << " of " << required.size()
                                     << " verdicts given not cached: " << few(missing);
        EXPECT_TRUE(stray.empty()) << stray.size() << " rows cached of no verdict given: " << few(stray);
    }
    // The request, its reply and its log lines, for a failure's message.
    std::string told(const request& r) const {
        return r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms, answered at " +
               std::to_string(r.answered / 1ms) + " ms: " + r.reply + " " +
               ::testing::PrintToString(process->log_of(r.seq));
    }
    // The first of requests told, for a failure's message; "" when there is none.
    std::string first_of(const std::vector<request>& requests) const {
        return requests.empty() ? "" : "; the first: " + told(requests.front());
    }
};

// ---------------------------------------------------------------------------------------
// A quiet primary slow on purpose for one domain.

struct slow_domain_case {
    const char* name;
    server_kind server;
    // An address of one of the other domains every, every other one known, the first not;
    // zero: none.
    clock_type::duration others_every;
};

void PrintTo(const slow_domain_case& c, std::ostream* out) { *out << c.name; }

class SlowForOneDomain : public BusyPrimary, public ::testing::WithParamInterface<slow_domain_case> {};

// 9 s of traffic over 100 domains. The attacked domain's checks of unknown addresses (at Exim)
// or of every address (at Postfix) take 20 s each, one at a time, so that the requests queued
// behind its first check wait out their 10 s wait for their turn while it goes on, and the
// primary answers no RCPT meanwhile but its first, and, at Exim, a known address of another
// domain at 8 s, which an unknown one tarpitted from the start leaves the only other answer.
// The traffic ends before the first waits run out: then nothing waits behind the second check,
// and the test ends with the first.
TEST_P(SlowForOneDomain, ChecksOrRefusesItsQueueAndServesTheOtherDomains) {
    const slow_domain_case& c = GetParam();
    if (const std::string why = RealPrimary::missing(c.server); !why.empty()) GTEST_SKIP() << why;
    constexpr auto length = 9s;
    constexpr std::size_t attack = 0, others = 1;
    const std::vector<std::string> domains = numbered_domains("s", 100);
    std::vector<SteadyTraffic::stream> streams{{{domains.front()}, 100ms, [](unsigned turn, unsigned seq) {
                                                    return (turn % 10 == 0 ? "alice" : "bob") + std::to_string(seq);
                                                }}};
    if (c.others_every != clock_type::duration::zero())
        streams.push_back({{domains.begin() + 1, domains.end()}, c.others_every, [](unsigned turn, unsigned seq) {
                               return (turn % 2 == 0 ? "bob" : "alice") + std::to_string(seq);
                           }});
    RealPrimary primary(c.server, domains, mailboxes_of(streams, length),
                        PolicyService::by_domain({{domains.front(), slow}}, 30ms));
    ASSERT_TRUE(primary.running()) << primary.failure();
    serve(domains, primary.port());
    close_db();
    start();

    SteadyTraffic traffic(app(), streams, length);
    // A request of the last second may wait for its turn as long as the check in front of it may
    // take, then be checked for 20 s itself.
    const std::vector<request> requests = traffic.finish(traffic.start() + length + reply_limit + slow + margin);
    std::set<std::string> verdicts;
    std::vector<request> unknown_routed, others_refused;
    unsigned attack_refused = 0;
    for (const request& r : requests) {
        ASSERT_FALSE(r.reply.empty()) << told(r);
        if (r.stream == attack && is_failure(r.reply)) {
            ++attack_refused;
        } else if (r.stream == others && is_failure(r.reply)) {
            others_refused.push_back(r);
        } else if (!is_known(r) && is_routed(r.reply)) {
            unknown_routed.push_back(r);
        } else {
            EXPECT_EQ(r.reply, verdict(r, primary.port())) << told(r);
            verdicts.insert(cache_row(r));
        }
    }
    const std::string counts = std::to_string(requests.size()) + " requests, of the attack " +
                               std::to_string(attack_refused) + " refused to retry";
    EXPECT_EQ(unknown_routed.size(), 0u) << counts << first_of(unknown_routed);
    EXPECT_EQ(others_refused.size(), 0u) << counts << first_of(others_refused);
    expect_cached(verdicts, verdicts);
}

INSTANTIATE_TEST_SUITE_P(Primaries, SlowForOneDomain,
                         ::testing::Values(slow_domain_case{"EximTarpit", server_kind::exim, 8s},
                                           slow_domain_case{"PostfixSlowPolicy", server_kind::postfix, 0s}),
                         [](const ::testing::TestParamInfo<slow_domain_case>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// A primary at its own connection cap.

// 4 new addresses a second over 200 domains of a real Exim for 20 s, 4 in 10 unknown: each
// unknown one holds one of Exim's 20 sessions through its 20 s tarpit, 1.6 of them a second, so
// that from about 12 s on Exim has no room left and greets each new session with 421 until the
// first tarpits end, at about 20 s, answering meanwhile the sessions it holds.
TEST_F(BusyPrimary, EximAtItsConnectionCapRoutesNoUnknownAddress) {
    if (const std::string why = RealPrimary::missing(server_kind::exim); !why.empty()) GTEST_SKIP() << why;
    constexpr auto length = 20s;
    const std::vector<std::string> domains = numbered_domains("c", 200);
    const std::vector<SteadyTraffic::stream> streams{
        {domains, 250ms, [](unsigned turn, unsigned seq) {
             return (turn % 5 == 1 || turn % 5 == 3 ? "bob" : "alice") + std::to_string(seq);
         }}};
    EximServer exim(domains, mailboxes_of(streams, length));
    ASSERT_TRUE(exim.running()) << exim.failure();
    serve(domains, exim.port());
    close_db();
    start();

    SteadyTraffic traffic(app(), streams, length);
    // A request of the last second may wait for room as long as a check may take, then be checked
    // through a whole tarpit.
    const std::vector<request> requests = traffic.finish(traffic.start() + length + reply_limit + slow + margin);
    std::set<std::string> unknown, verdicts;  // the cache rows of the verdicts given: unknown ones, all
    std::vector<request> unknown_routed;
    unsigned refused = 0;
    for (const request& r : requests) {
        ASSERT_FALSE(r.reply.empty()) << told(r);
        if (is_failure(r.reply)) {
            ++refused;
        } else if (!is_known(r) && is_routed(r.reply)) {
            unknown_routed.push_back(r);
        } else {
            // A known address may be routed unchecked, uncached.
            EXPECT_EQ(r.reply, verdict(r, exim.port())) << told(r);
            verdicts.insert(cache_row(r));
            if (!is_known(r)) unknown.insert(cache_row(r));
        }
    }
    const unsigned sessions_refused = lines_with(exim.log(), exim_refusal);
    EXPECT_EQ(unknown_routed.size(), 0u)
        << requests.size() << " requests, " << refused << " refused to retry; " << sessions_refused
        << " sessions Exim refused for want of room" << first_of(unknown_routed);
    expect_cached(unknown, verdicts);
}

// An Exim that takes one connection at a time (smtp_accept_max 1), held by the session the
// helper keeps idle after the first domain's check: the second domain's check is made on that
// session.
TEST_F(BusyPrimary, AnIdleSessionServesTheNextDomainAtEximsConnectionCap) {
    if (const std::string why = RealPrimary::missing(server_kind::exim); !why.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> domains = numbered_domains("i", 2);
    EximServer exim(domains, {"alice"}, EximServer::tarpit_delay, "smtp_accept_max = 1");
    ASSERT_TRUE(exim.running()) << exim.failure();
    serve(domains, exim.port());
    close_db();
    start();
    for (unsigned seq = 1; seq <= 4; ++seq) {
        const std::string domain = domains[(seq - 1) % 2];
        EXPECT_EQ(ask(seq, "alice@" + domain),
                  std::to_string(seq) + " ROUTED " + route("alice", domain, exim.port()))
            << ::testing::PrintToString(app().log_of(seq));
    }
    EXPECT_EQ(finish(), 0);
}

// ---------------------------------------------------------------------------------------
// A primary whose connections are taken by the helper's own sessions: idle, or awaiting their
// greeting.

class IdleSessionsAtEximsPerHostCap : public BusyPrimary, public ::testing::WithParamInterface<unsigned> {};

// An Exim that takes smtp_accept_max_per_host connections from one client, all of them held by
// the sessions the helper keeps idle after its first checks (it keeps 2 per primary), asked
// again when its last answer to a check is longer ago than the program's silence limit (a quiet
// backup): the check is made on a session left idle, and gets its verdict; none is accepted
// unchecked, and Exim refuses the helper no connection. Unknown recipients are refused at once.
TEST_P(IdleSessionsAtEximsPerHostCap, ServeLongAfterTheLastCheck) {
    if (const std::string why = RealPrimary::missing(server_kind::exim); !why.empty()) GTEST_SKIP() << why;
    const unsigned per_host = GetParam();
    // Longer than the program's silence limit, 10 s.
    constexpr auto quiet = 11s;
    const std::vector<std::string> domains = numbered_domains("p", 4);
    EximServer exim(domains, {"alice"}, "0s", "smtp_accept_max_per_host = " + std::to_string(per_host));
    ASSERT_TRUE(exim.running()) << exim.failure();
    serve(domains, exim.port());
    close_db();
    start();
    // Two domains' checks leave sessions idle: as many as Exim takes from the helper.
    for (unsigned seq = 1; seq <= 2; ++seq)
        EXPECT_EQ(ask(seq, "alice@" + domains[seq - 1]),
                  std::to_string(seq) + " ROUTED " + route("alice", domains[seq - 1], exim.port()))
            << ::testing::PrintToString(app().log_of(seq));
    std::this_thread::sleep_for(quiet);
    const std::string unknown = ask(3, "bob@" + domains[2]);
    const std::string known = ask(4, "alice@" + domains[3]);
    EXPECT_EQ(unknown, "3 ERROR Username not found") << ::testing::PrintToString(app().log_of(3)) << exim.log();
    EXPECT_EQ(known, "4 ROUTED " + route("alice", domains[3], exim.port()))
        << ::testing::PrintToString(app().log_of(4));
    expect_cached({"alice@p0.test|0|168", "alice@p1.test|0|168", "bob@p2.test|1|24", "alice@p3.test|0|168"},
                  {"alice@p0.test|0|168", "alice@p1.test|0|168", "bob@p2.test|1|24", "alice@p3.test|0|168"});
    EXPECT_EQ(lines_with(exim.log(), exim_refusal), 0u) << exim.log();
    EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(PerHost, IdleSessionsAtEximsPerHostCap, ::testing::Values(2u, 1u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "Of" + std::to_string(info.param);
                         });

// A message to 40 recipients over 40 domains of a real Exim at its own cap of 20 connections,
// whose connect ACL holds each greeting 1 s: Exim greets the sessions beyond its 20 with 421 at
// once, while the first 20, all the helper's, still wait for their greeting. Those checks wait
// for the greetings, which show a primary that answers and has no room, then for one of the 20
// sessions to come free, and are made on it: every check gets its verdict, none is refused to
// retry nor accepted unchecked. Unknown recipients are refused at once.
TEST_F(BusyPrimary, EximHoldingGreetingsAtItsCapRoutesNothingUnchecked) {
    if (const std::string why = RealPrimary::missing(server_kind::exim); !why.empty()) GTEST_SKIP() << why;
    constexpr unsigned recipients = 40;
    const std::vector<std::string> domains = numbered_domains("g", recipients);
    // A stream a domain, due at the same moment: written one right after the other.
    std::vector<SteadyTraffic::stream> streams;
    for (const std::string& domain : domains)
        streams.push_back({{domain}, 1h, [](unsigned, unsigned seq) {
                               return (seq % 2 == 0 ? "alice" : "bob") + std::to_string(seq);
                           }});
    constexpr auto length = 1s;
    EximServer exim(domains, mailboxes_of(streams, length), "0s", "acl_smtp_connect = accept delay = 1s");
    ASSERT_TRUE(exim.running()) << exim.failure();
    serve(domains, exim.port());
    close_db();
    start();

    SteadyTraffic traffic(app(), streams, length);
    const std::vector<request> requests = traffic.finish(traffic.start() + length + domain_wait + margin);
    ASSERT_EQ(requests.size(), recipients);
    std::set<std::string> verdicts;
    for (const request& r : requests) {
        // A known address routed unchecked is as wrong here as an unknown one.
        EXPECT_EQ(r.reply, verdict(r, exim.port())) << told(r);
        verdicts.insert(cache_row(r));
    }
    expect_cached(verdicts, verdicts);
    EXPECT_EQ(finish(), 0);
}

// ---------------------------------------------------------------------------------------
// A primary that caps each client's sessions.

struct per_client_case {
    const char* name;
    const char* extra_config;      // of Postfix, beside the cap
    unsigned domains, recipients;  // a message's recipients, over that many domains
    clock_type::duration apart, length;
};

void PrintTo(const per_client_case& c, std::ostream* out) { *out << c.name; }

class PerClientCap : public BusyPrimary, public ::testing::WithParamInterface<per_client_case> {};

// Postfix's words for a connection it refuses for the client's rate, and for one it takes.
constexpr const char* postfix_rate_refusal = "Connection rate limit exceeded";
constexpr const char* postfix_connect = "]: connect from ";
// The program's words for a session a primary refused at its greeting.
constexpr const char* refused_greeting = "Received wrong SMTP prompt from server";

// A real Postfix that takes 2 sessions at once from one client (smtpd_client_connection_count_limit;
// the backup, in mynetworks, is exempt as shipped, and here is not), given messages to more of
// its domains at once than that, half the recipients unknown: the checks it turns away wait for
// the helper's two sessions there and are made on them in turn, none routed unchecked nor refused
// to retry. The helper holds a session there when the first message comes, so that the first
// refusals show it Postfix's room: a message after the first costs Postfix about one connection
// refused (a close it has not counted yet), and its checks are made within a second. Beside a rate limit on the
// client's connections as well (smtpd_client_connection_rate_limit, per minute), which connecting again and again
// would trip.
TEST_P(PerClientCap, EveryCheckGetsItsVerdictOnTheSessionsItAllows) {
    const per_client_case& c = GetParam();
    if (const std::string why = RealPrimary::missing(server_kind::postfix); !why.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> domains = numbered_domains("k", c.domains);
    std::vector<SteadyTraffic::stream> streams;
    for (unsigned i = 0; i < c.recipients; ++i)
        streams.push_back({{domains[i % c.domains]}, c.apart, [i](unsigned turn, unsigned seq) {
                               return ((turn + i) % 2 == 0 ? "alice" : "bob") + std::to_string(seq);
                           }});
    std::set<std::string> mailboxes = mailboxes_of(streams, c.length);
    mailboxes.insert("alice");
    PostfixServer postfix(domains, mailboxes,
                          std::string("smtpd_client_connection_count_limit = 2\n"
                                      "smtpd_client_event_limit_exceptions =\n") +
                              c.extra_config);
    ASSERT_TRUE(postfix.running()) << postfix.failure();
    serve(domains, postfix.port());
    close_db();
    start();
    constexpr unsigned first_seq = 1000;  // beyond the traffic's numbers
    ASSERT_EQ(ask(first_seq, "alice@" + domains.front()),
              std::to_string(first_seq) + " ROUTED " + route("alice", domains.front(), postfix.port()));

    SteadyTraffic traffic(app(), streams, c.length);
    // The first message's replies, before the second is due.
    traffic.run_until(
        [&c](const std::deque<request>& written) {
            return written.size() >= c.recipients && std::all_of(written.begin(), written.begin() + c.recipients,
                                                                 [](const request& r) { return !r.reply.empty(); });
        },
        c.apart);
    // Told by the program, which logs each refused greeting before the reply: Postfix's own log
    // is written apart, a moment later.
    const auto refusals_so_far = [this] {
        unsigned count = 0;
        for (const std::string& line : app().lines()) count += line.find(refused_greeting) != std::string::npos;
        return count;
    };
    const unsigned refused_first = refusals_so_far();
    const std::vector<request> requests = traffic.finish(traffic.start() + c.length + domain_wait + margin);
    std::set<std::string> verdicts = {"alice@" + domains.front() + "|0|168"};
    std::vector<request> wrong;
    std::vector<clock_type::duration> waits;  // of the messages after the first
    const request* slowest = nullptr;
    for (const request& r : requests) {
        if (r.reply != verdict(r, postfix.port())) wrong.push_back(r);
        verdicts.insert(cache_row(r));
        if (r.due < c.apart) continue;
        waits.push_back(r.waited());
        if (slowest == nullptr || r.waited() > slowest->waited()) slowest = &r;
    }
    const unsigned later_messages = static_cast<unsigned>((c.length - 1ms) / c.apart);
    const std::string log = postfix.log();
    const unsigned refused = refusals_so_far();
    EXPECT_EQ(wrong.size(), 0u) << requests.size() << " requests; " << lines_with(log, postfix_connect)
                                << " connections, " << refused << " refused" << first_of(wrong);
    EXPECT_EQ(lines_with(log, postfix_rate_refusal), 0u);
    // One a message as a rule; a few more on a machine so busy that Postfix counts the sessions
    // closed a while longer. Connecting again and again costs several a request.
    EXPECT_LE(refused - refused_first, later_messages * c.recipients / 4) << "refused after the first message";
    std::sort(waits.begin(), waits.end());
    EXPECT_LT(waits[waits.size() * 9 / 10], 1s)
        << "the 90th percentile of the replies' times; the slowest: " << (slowest ? told(*slowest) : "");
    expect_cached(verdicts, verdicts);
    EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Postfix, PerClientCap,
    ::testing::Values(per_client_case{"Burst", "", 12, 36, 3s, 5s},
                      per_client_case{"BurstsBesideARateLimit", "smtpd_client_connection_rate_limit = 100\n", 3, 6,
                                      1s, 20s}),
    [](const ::testing::TestParamInfo<per_client_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A burst at one domain whose checks are quick.

struct burst_case {
    const char* name;
    server_kind server;
};

void PrintTo(const burst_case& c, std::ostream* out) { *out << c.name; }

class BurstAtOneDomain : public BusyPrimary, public ::testing::WithParamInterface<burst_case> {};

// A message to 40 recipients of one domain, all of them known, three times 3 s apart, each time
// 40 new addresses at the same moment: the domain's checks, one at a time, take milliseconds.
TEST_P(BurstAtOneDomain, GetsEveryVerdict) {
    const burst_case& c = GetParam();
    if (const std::string why = RealPrimary::missing(c.server); !why.empty()) GTEST_SKIP() << why;
    constexpr unsigned recipients = 40, bursts = 3;
    constexpr auto apart = 3s;
    constexpr auto length = bursts * apart - 1s;
    const std::vector<std::string> domains = numbered_domains("m", 1);
    // A stream a recipient: the requests of the streams due at the same moment are written one
    // right after the other.
    const std::vector<SteadyTraffic::stream> streams(
        recipients, {domains, apart, [](unsigned, unsigned seq) { return "alice" + std::to_string(seq); }});
    RealPrimary primary(c.server, domains, mailboxes_of(streams, length));
    ASSERT_TRUE(primary.running()) << primary.failure();
    serve(domains, primary.port());
    close_db();
    start();

    SteadyTraffic traffic(app(), streams, length);
    const std::vector<request> requests = traffic.finish(traffic.start() + length + domain_wait + margin);
    ASSERT_EQ(requests.size(), bursts * recipients);
    std::set<std::string> verdicts;
    std::vector<request> refused;
    std::map<long, unsigned> refused_per_burst;  // by when the burst was sent, in seconds
    for (const request& r : requests) {
        verdicts.insert(cache_row(r));
        if (is_failure(r.reply)) {
            refused.push_back(r);
            ++refused_per_burst[static_cast<long>(r.due / 1s)];
            continue;
        }
        EXPECT_EQ(r.reply, routed(r, primary.port())) << told(r);
    }
    EXPECT_EQ(refused.size(), 0u) << "of the bursts of " << recipients << " sent at (s) refused to retry "
                                  << ::testing::PrintToString(refused_per_burst) << first_of(refused);
    expect_cached(verdicts, verdicts);
    EXPECT_EQ(finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Primaries, BurstAtOneDomain,
                         ::testing::Values(burst_case{"Postfix", server_kind::postfix},
                                           burst_case{"Exim", server_kind::exim}),
                         [](const ::testing::TestParamInfo<burst_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace apptest
