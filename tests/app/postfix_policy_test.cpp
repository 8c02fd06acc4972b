// End to end against a real Postfix primary that asks a policy service (check_policy_service)
// at every RCPT, beside a healthy primary, under traffic for both through the program's pipes.
//
// A policy service that has stopped answering: Postfix hangs in RCPT and waits for it up to
// its own limit (smtpd_policy_service_timeout, 100 s). Greeting, HELO and MAIL are answered
// at once, so the primary looks alive until the one answer that matters, and the answer to
// RCPT is waited for patiently: until the reply limit runs out, the requests for Postfix's
// domains beyond its share of the helper's places, or behind a check of their domain longer
// than their wait, are refused to retry; then it is set
// aside, its domains routed unverified at once and nothing cached for them, and the healthy
// domains keep their verdicts. Once the policy service answers again, so does Postfix, and
// its verdicts come back. The program under test has every limit of the real one a tenth as
// long (short_limits_main.cpp, OUTAGE_LIMITS), so that the traffic sees several retries.
//
// A policy service that answers, a little late: a burst of requests for one of Postfix's
// domains is checked, or refused to retry beyond its share, never routed unchecked; the other
// domains keep their verdicts, those of another primary and those of Postfix's own. The
// program under test has the real limits.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "loopback.h"
#include "policy_service.h"
#include "postfix_server.h"
#include "smtp_peer.h"
#include "steady_traffic.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The outage program's limits.
constexpr auto reply_limit = 3s;
constexpr auto set_aside_time = 3s;
// From the moment a primary hangs, other domains may lose their service for about the
// silence limit (1 s): the first seconds, with room for a busy machine.
constexpr auto first_seconds = 2s;
// A request for the hung primary's domains is answered within the reply limit: the one
// request that tries it again waits that long after its connect, greeting, HELO and MAIL.
// With room for a busy machine.
constexpr auto answer_limit = reply_limit + 1s;
// Hung at RCPT, whose answer is waited for patiently, the primary is set aside once the
// reply limit has run out: until then its requests pile up on it.
constexpr auto hung_seconds = reply_limit + 1s;
// A request refused as holding up too many requests is refused before it waits on anything.
constexpr auto at_once = 1s;
// Long enough for at least three set-aside times: each lasts set_aside_time, and the retry
// that ends it may wait out the reply limit before the next one begins.
constexpr auto traffic_length = 18s;

using request = SteadyTraffic::request;

const std::string set_aside_line = "Server 127.0.0.1 (127.0.0.1) is set aside until ";
const std::string retry_text = "another request has tried it again";
const std::string crowding_line = "Server 127.0.0.1 (127.0.0.1) is holding up too many requests";

// The refusal of a request whose primary holds up too many of the helper's places already.
std::string crowding_refusal(unsigned seq) {
    return std::to_string(seq) + " FAILURE \"" + crowding_line + ", try again in a few seconds.\"";
}

// The refusal of a request whose domain's checks went on while it waited, but not through
// every request waiting for them in time.
std::string busy_refusal(unsigned seq) {
    return std::to_string(seq) +
           " FAILURE \"Server 127.0.0.1 (127.0.0.1) is busy with other requests for the domain, try again in a "
           "few seconds.\"";
}

bool is_failure(const std::string& reply) { return reply.find(" FAILURE ") != std::string::npos; }
bool is_queue_refusal(const std::string& reply) {
    return is_failure(reply) && reply.find("Too many requests in queue") != std::string::npos;
}

bool can_run_postfix(std::string& why) {
    if (::geteuid() != 0)
        why = "Postfix needs root";
    else if (::access("/usr/sbin/postfix", X_OK) != 0)
        why = "no /usr/sbin/postfix (package postfix)";
    return why.empty();
}

class HungPostfix : public AppFixture {
protected:
    static constexpr unsigned postfix_domains = 20;
    static constexpr unsigned healthy_domains = 5;

    // Traffic with a request for one of Postfix's domains every postfix_every and one for a
    // healthy domain every healthy_every, each domain in turn. Every address is asked once,
    // so that none is answered from the cache; half the healthy ones are known to their
    // primary.
    static std::vector<SteadyTraffic::stream> traffic_streams(clock_type::duration postfix_every,
                                                              clock_type::duration healthy_every) {
        return {{numbered_domains("p", postfix_domains), postfix_every,
                 [](unsigned turn, unsigned) { return "u" + std::to_string(turn); }},
                {numbered_domains("h", healthy_domains), healthy_every,
                 [](unsigned turn, unsigned) { return (turn % 2 == 0 ? "k" : "x") + std::to_string(turn); }}};
    }
    static constexpr std::size_t healthy_stream = 1;
    // Whether the healthy primary knows the address of r, a request of the healthy stream.
    static bool is_known(const request& r) { return r.user[0] == 'k'; }

    // The cache rows of the domains whose names begin with prefix.
    std::vector<std::string> cached(const std::string& prefix) {
        std::vector<std::string> rows;
        for (const std::string& row : db().cache_rows())
            if (row.find("@" + prefix) != std::string::npos) rows.push_back(row);
        close_db();
        return rows;
    }

    // The times of day the program said the primary is set aside until, each once.
    std::set<std::string> set_aside_times() const {
        std::set<std::string> times;
        for (const std::string& line : process->lines()) {
            const std::size_t at = line.find(set_aside_line);
            if (at == std::string::npos) continue;
            const std::string until = line.substr(at + set_aside_line.size());
            if (until != retry_text) times.insert(until);
        }
        return times;
    }
};

TEST_F(HungPostfix, CostsOtherDomainsNothingAndGetsItsVerdictsBackOnceItsPolicyServiceAnswers) {
    if (std::string why; !can_run_postfix(why)) GTEST_SKIP() << why;
    PolicyService policy(true);
    PostfixServer postfix(numbered_domains("p", postfix_domains), {"alice"}, policy_first(policy.port()));
    ASSERT_TRUE(postfix.running()) << postfix.failure();
    // Traffic as the reviewers measured it, a tenth as long: Postfix's domains get 35
    // requests a second, enough to fill the helper's queue in about 2 s were each to wait
    // out the reply limit; the healthy primary's 10 a second.
    const std::vector<SteadyTraffic::stream> streams = traffic_streams(1000ms / 35, 100ms);
    const std::vector<request> planned = SteadyTraffic::plan(streams, traffic_length);
    std::set<std::string> known;
    for (const request& r : planned)
        if (r.stream == healthy_stream && is_known(r)) known.insert(r.address());
    SmtpPeer healthy(known);
    for (const std::string& name : numbered_domains("p", postfix_domains))
        db().add_server(name, "127.0.0.1", postfix.port(), 1);
    for (const std::string& name : numbered_domains("h", healthy_domains))
        db().add_server(name, "127.0.0.1", healthy.port(), 1);
    close_db();
    start({}, MERVALE_OUTAGE_LIMITS_PROGRAM);

    SteadyTraffic steady(app(), streams, traffic_length);
    const clock_type::time_point begin = steady.start();
    const std::vector<request> traffic = steady.finish(begin + planned.back().due + reply_limit + 5s);
    std::size_t healthy_verdicts = 0;
    for (const request& r : traffic) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        ASSERT_FALSE(r.reply.empty()) << r.seq << " never answered";
        if (is_failure(r.reply)) {
            // The healthy domains only in the first seconds, and only for want of room in the
            // queue. Postfix's until it is set aside: those beyond its share at once.
            if (r.stream != healthy_stream && r.reply == crowding_refusal(r.seq)) {
                EXPECT_LT(r.due, hung_seconds) << r.reply;
                EXPECT_LT(r.waited(), at_once) << r.reply;
                EXPECT_TRUE(contains(app().log_of(r.seq), crowding_line)) << r.seq;
                continue;
            }
            // Behind a check of its domain waiting for RCPT's answer, within the reply limit: an
            // answer not come yet shows no primary that cannot be asked.
            if (r.stream != healthy_stream && r.reply == busy_refusal(r.seq)) {
                EXPECT_LT(r.due, hung_seconds) << r.reply;
                continue;
            }
            EXPECT_TRUE(is_queue_refusal(r.reply)) << r.reply;
            EXPECT_LT(r.due, r.stream == healthy_stream ? first_seconds : hung_seconds) << r.reply;
            continue;
        }
        if (r.stream == healthy_stream) {
            EXPECT_EQ(r.reply,
                      std::to_string(r.seq) + (is_known(r) ? " ROUTED " + route(r.user, r.domain, healthy.port())
                                                           : " ERROR Username not found"));
            ++healthy_verdicts;
            continue;
        }
        EXPECT_EQ(r.reply, std::to_string(r.seq) + " ROUTED " + route(r.user, r.domain, postfix.port()));
        if (r.due >= first_seconds) {
            EXPECT_LT(r.waited(), answer_limit) << ::testing::PrintToString(app().log_of(r.seq));
        }
    }
    EXPECT_EQ(cached("h").size(), healthy_verdicts);
    EXPECT_TRUE(cached("p").empty());
    // Set aside again and again, each time until a later time of day.
    EXPECT_GE(set_aside_times().size(), 3u) << ::testing::PrintToString(set_aside_times());
    // On Postfix's side: its RCPTs did wait for the policy service. Once the reply limit has
    // run out they are the retries only, one a set-aside time at most, and one more for a
    // session begun before the primary was set aside, its RCPT late on a busy machine.
    const std::vector<clock_type::time_point> asked = policy.requests();
    EXPECT_FALSE(asked.empty());
    const auto later = std::count_if(asked.begin(), asked.end(),
                                     [begin](clock_type::time_point at) { return at - begin >= hung_seconds; });
    EXPECT_LE(later, (traffic_length - hung_seconds) / set_aside_time + 2);

    // The policy service answers again, and so does Postfix. Once the set-aside time is up,
    // the next check tries it again, gets its verdict, and puts it back in use.
    policy.hang(false);
    const auto back = clock_type::now();
    unsigned seq = static_cast<unsigned>(traffic.size());
    for (std::string last;;) {
        ASSERT_LT(clock_type::now() - back, set_aside_time + reply_limit + 2s) << last;
        last = ask(++seq, "nobody@p0.test");
        if (last == std::to_string(seq) + " ERROR Username not found") break;
        ASSERT_EQ(last, std::to_string(seq) + " ROUTED " + route("nobody", "p0.test", postfix.port()));
        std::this_thread::sleep_for(100ms);
    }
    ++seq;
    EXPECT_EQ(ask(seq, "alice@p1.test"),
              std::to_string(seq) + " ROUTED " + route("alice", "p1.test", postfix.port()));
    EXPECT_EQ(cached("p"), (std::vector<std::string>{"alice@p1.test|0|168", "nobody@p0.test|1|24"}));
    EXPECT_EQ(finish(), 0);
}

// A policy service that answers every request after 30 ms: Postfix is a little late with
// every RCPT, and answers. A dictionary attack on one of its domains, 200 addresses in 1 s,
// 9 in 10 unknown, so that the domain's checks, one at a time on its session, fall behind;
// beside it a healthy primary's 5 domains at 20 requests a second. The program under test
// has the real limits: the requests let wait behind the attacked domain, as many as the
// domains' queues may hold (22), are all checked within the 10 s a request waits for its
// domain. No unknown address is routed: the requests beyond the domain's queue are refused at
// once, to be asked again; the healthy domains' requests each get their verdict, none
// refused; every verdict right and cached, nothing cached for a refused request.
class BusyPostfix : public AppFixture {};

TEST_F(BusyPostfix, ABurstAtOneDomainIsCheckedOrRefusedNeverRoutedUnchecked) {
    if (std::string why; !can_run_postfix(why)) GTEST_SKIP() << why;
    constexpr auto length = 1s;
    constexpr auto domain_wait = 10s;
    constexpr std::size_t attack = 0;
    const std::vector<SteadyTraffic::stream> streams{
        {{"p0.test"},
         5ms,
         [](unsigned turn, unsigned seq) { return (turn % 10 == 0 ? "alice" : "bob") + std::to_string(seq); }},
        {numbered_domains("h", 5), 50ms,
         [](unsigned turn, unsigned seq) { return (turn % 2 == 0 ? "alice" : "bob") + std::to_string(seq); }}};
    auto is_known = [](const request& r) { return r.user.rfind("alice", 0) == 0; };
    // Postfix's mailboxes are local parts, the healthy primary's whole addresses.
    std::set<std::string> mailboxes, known;
    for (const request& r : SteadyTraffic::plan(streams, length)) {
        if (!is_known(r)) continue;
        if (r.stream == attack)
            mailboxes.insert(r.user);
        else
            known.insert(r.address());
    }
    PolicyService policy(false, 30ms);
    PostfixServer postfix(std::vector<std::string>{"p0.test"}, mailboxes, policy_first(policy.port()));
    ASSERT_TRUE(postfix.running()) << postfix.failure();
    SmtpPeer healthy(known);
    db().add_server("p0.test", "127.0.0.1", postfix.port(), 1);
    for (const std::string& name : numbered_domains("h", 5)) db().add_server(name, "127.0.0.1", healthy.port(), 1);
    close_db();
    start();

    SteadyTraffic steady(app(), streams, length);
    const std::vector<request> traffic = steady.finish(steady.start() + length + domain_wait + 5s);
    std::set<std::string> verdicts, refused;
    for (const request& r : traffic) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        ASSERT_FALSE(r.reply.empty()) << r.seq << " never answered";
        if (r.stream == attack && is_failure(r.reply)) {
            // At once, beyond Postfix's share; or, on a machine so busy that the checks let
            // wait fall behind, once the wait for the domain is over, its checks going on.
            if (r.reply == busy_refusal(r.seq)) {
                EXPECT_LT(r.waited(), domain_wait + at_once) << r.reply;
            } else {
                EXPECT_TRUE(r.reply == crowding_refusal(r.seq) || is_queue_refusal(r.reply)) << r.reply;
                EXPECT_LT(r.waited(), at_once) << r.reply;
            }
            refused.insert(r.address());
            continue;
        }
        const std::uint16_t port = r.stream == attack ? postfix.port() : healthy.port();
        EXPECT_EQ(r.reply, std::to_string(r.seq) + (is_known(r) ? " ROUTED " + route(r.user, r.domain, port)
                                                                : " ERROR Username not found"))
            << ::testing::PrintToString(app().log_of(r.seq));
        verdicts.insert(r.address() + (is_known(r) ? "|0|168" : "|1|24"));
    }
    // The attack went past Postfix's share, and Postfix, asking its policy service, kept
    // checking meanwhile.
    EXPECT_GT(refused.size(), 0u);
    EXPECT_GT(policy.answered(), 0u);
    const std::vector<std::string> rows = db().cache_rows();
    close_db();
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), verdicts);
    EXPECT_EQ(finish(), 0);
}

// A dictionary attack on one of the many domains of one Postfix, whose policy service answers
// every RCPT after 30 ms: 60 addresses a second, 9 in 10 unknown, beside 20 a second over its
// other domains, every other one known, for 10 s; the program with the real limits. The
// attacked domain's checks, one at a time on its session, get through fewer than come: its
// queue holds up its own places, not those of the primary every domain shares. The requests
// beyond its share are refused to retry, at once, or once their wait for the domain runs out
// while its checks go on; none is routed unchecked. The other domains are checked as if
// nothing happened: each gets its verdict, but for a refusal or two in the attack's first
// seconds at most. Every verdict right and cached, nothing cached for a refused request.
class AttackedPostfix : public AppFixture {};

TEST_F(AttackedPostfix, OneDomainsQueueIsItsOwnAndTheOtherDomainsOfItsPrimaryKeepTheirVerdicts) {
    if (std::string why; !can_run_postfix(why)) GTEST_SKIP() << why;
    constexpr auto length = 10s;
    constexpr auto domain_wait = 10s;
    // The other domains may be refused, one request in a hundred at most, in the attack's first
    // seconds only.
    constexpr auto first_seconds = 5s;
    constexpr unsigned domains = 100;
    constexpr std::size_t attack = 0, others = 1;
    std::vector<std::string> other_domains = numbered_domains("p", domains);
    other_domains.erase(other_domains.begin());
    const std::vector<SteadyTraffic::stream> streams{
        {{"p0.test"},
         1000ms / 60,
         [](unsigned turn, unsigned seq) { return (turn % 10 == 0 ? "alice" : "bob") + std::to_string(seq); }},
        {other_domains, 1000ms / 20,
         [](unsigned turn, unsigned seq) { return (turn % 2 == 0 ? "alice" : "bob") + std::to_string(seq); }}};
    auto is_known = [](const request& r) { return r.user.rfind("alice", 0) == 0; };
    std::set<std::string> mailboxes;
    for (const request& r : SteadyTraffic::plan(streams, length))
        if (is_known(r)) mailboxes.insert(r.user);
    PolicyService policy(false, 30ms);
    PostfixServer postfix(numbered_domains("p", domains), mailboxes, policy_first(policy.port()));
    ASSERT_TRUE(postfix.running()) << postfix.failure();
    for (const std::string& name : numbered_domains("p", domains))
        db().add_server(name, "127.0.0.1", postfix.port(), 1);
    close_db();
    start();

    SteadyTraffic steady(app(), streams, length);
    const std::vector<request> traffic = steady.finish(steady.start() + length + domain_wait + 5s);
    std::set<std::string> verdicts;
    unsigned others_sent = 0, others_refused = 0, attack_verdicts = 0, attack_refused = 0;
    for (const request& r : traffic) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        ASSERT_FALSE(r.reply.empty()) << r.seq << " never answered";
        others_sent += r.stream == others ? 1 : 0;
        if (is_failure(r.reply)) {
            if (r.stream == others) {
                ++others_refused;
                EXPECT_LT(r.due, first_seconds) << r.reply;
            } else if (r.reply == busy_refusal(r.seq)) {
                // At once, beyond the queue's places; or once the wait for the domain is over.
                EXPECT_LT(r.waited(), domain_wait + at_once) << r.reply;
            } else {
                EXPECT_TRUE(r.reply == crowding_refusal(r.seq) || is_queue_refusal(r.reply)) << r.reply;
                EXPECT_LT(r.waited(), at_once) << r.reply;
            }
            attack_refused += r.stream == attack ? 1 : 0;
            continue;
        }
        EXPECT_EQ(r.reply,
                  std::to_string(r.seq) + (is_known(r) ? " ROUTED " + route(r.user, r.domain, postfix.port())
                                                       : " ERROR Username not found"))
            << ::testing::PrintToString(app().log_of(r.seq));
        verdicts.insert(r.address() + (is_known(r) ? "|0|168" : "|1|24"));
        attack_verdicts += r.stream == attack ? 1 : 0;
    }
    EXPECT_LE(others_refused * 100, others_sent) << others_refused << " of " << others_sent;
    // The attack went past its domain's share, and its domain's checks went on meanwhile.
    EXPECT_GT(attack_refused, 0u);
    EXPECT_GT(attack_verdicts, 0u);
    const std::vector<std::string> rows = db().cache_rows();
    close_db();
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), verdicts);
    EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace apptest
