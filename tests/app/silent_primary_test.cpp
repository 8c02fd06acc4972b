// Primaries that say nothing, beside healthy ones, under steady traffic through the built
// program's pipes: a silent primary is set aside for a while, so that the helper's queue
// stays open for every other domain; it is tried again one check at a time; slow primaries
// are not silent ones. The program under test has the real limits' proportions, a tenth as
// long (short_limits_main.cpp, SILENCE_LIMITS).

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "dropping_listener.h"
#include "smtp_peer.h"
#include "steady_traffic.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The silence program's limits.
constexpr auto reply_limit = 3s;
constexpr auto set_aside_time = 5s;
// From the moment a primary goes silent, other domains may lose their service for about
// the silence limit (1 s): the first seconds, with room for a busy machine.
constexpr auto first_seconds = 2s;

using request = SteadyTraffic::request;

// A request answered later than this waited on its primary: one refused or routed at once
// takes a few milliseconds.
constexpr auto at_once = 1s;

const std::string set_aside_line_start = "Server 127.0.0.1 (127.0.0.1) is set aside until ";
const std::string retry_line = "Server 127.0.0.1 (127.0.0.1) is set aside until another request has tried it again";
const std::string crowding_line = "Server 127.0.0.1 (127.0.0.1) is holding up too many requests";

// The refusal of a request whose primary holds up too many of the helper's places already.
std::string crowding_refusal(unsigned seq) {
    return std::to_string(seq) + " FAILURE \"" + crowding_line + ", try again in a few seconds.\"";
}

bool logs_line_starting(const std::vector<std::string>& lines, const std::string& start) {
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0) return true;
    return false;
}

bool logs_set_aside(const std::vector<std::string>& lines, unsigned seq) {
    return logs_line_starting(lines, "* [" + std::to_string(seq) + "] " + set_aside_line_start);
}

class SilentPrimary : public AppFixture {
protected:
    // Domains prefix0.test, prefix1.test, ... served by 127.0.0.1:port.
    static std::string domain(const std::string& prefix, unsigned i) {
        return prefix + std::to_string(i) + ".test";
    }
    void serve(const std::string& prefix, unsigned count, unsigned port) {
        for (unsigned i = 0; i < count; ++i)
            db().add_server(domain(prefix, i), "127.0.0.1", static_cast<int>(port), 1);
    }
    std::vector<std::string> cache() {
        auto rows = db().cache_rows();
        close_db();
        return rows;
    }

    // Steady traffic for length: a request for a domain of the silent primary every
    // silent_every and one for a healthy domain every healthy_every, each domain in turn.
    std::vector<request> steady_traffic(clock_type::duration length, clock_type::duration silent_every,
                                        unsigned silent_domains, clock_type::duration healthy_every) {
        SteadyTraffic traffic(app(),
                              {{numbered_domains("s", silent_domains), silent_every,
                                [](unsigned turn, unsigned) { return "u" + std::to_string(turn); }},
                               {numbered_domains("h", healthy_domains), healthy_every,
                                [](unsigned turn, unsigned) { return turn % 2 == 0 ? "alice" : "bob"; }}},
                              length);
        return traffic.finish(traffic.start() + length + reply_limit + 5s);
    }
    static constexpr std::size_t healthy_stream = 1;

    // The healthy primary's verdict of a request, as the reply names it.
    std::string verdict(const request& r, unsigned healthy_port) const {
        const std::string seq = std::to_string(r.seq);
        return r.user == "alice" ? seq + " ROUTED " + route(r.user, r.domain, healthy_port)
                                 : seq + " ERROR Username not found";
    }

    // Traffic for both primaries as the reviewers measured it, a tenth as long: the silent
    // primary's 30 domains get 35 requests a second, enough to fill the helper's queue in
    // about 2 s were each to wait out the reply limit; the healthy primary's 10 a second.
    // Requests are refused, to be asked again, only in the first seconds: until the silent
    // primary is set aside, those beyond its share of the helper's places.
    void check_traffic_beside(unsigned silent_port) {
        SmtpPeer healthy(known_healthy());
        serve("s", silent_domains, silent_port);
        serve("h", healthy_domains, healthy.port());
        close_db();
        start({}, MERVALE_SILENCE_LIMITS_PROGRAM);

        const std::vector<request> traffic = steady_traffic(3500ms, 1000ms / 35, silent_domains, 100ms);
        for (const request& r : traffic) {
            ASSERT_FALSE(r.reply.empty()) << r.seq << " never answered";
            if (r.reply.find(" FAILURE ") != std::string::npos) {
                // Only in the first seconds: for want of room in the queue, or, for the silent
                // primary's domains, at once, as it holds up too many requests already.
                EXPECT_LT(r.due, first_seconds) << r.reply;
                if (r.stream != healthy_stream && r.reply == crowding_refusal(r.seq)) {
                    EXPECT_LT(r.waited(), at_once) << r.reply;
                    EXPECT_TRUE(contains(app().log_of(r.seq), crowding_line)) << r.seq;
                } else {
                    EXPECT_NE(r.reply.find("Too many requests in queue"), std::string::npos) << r.reply;
                }
                continue;
            }
            if (r.stream == healthy_stream) {
                EXPECT_EQ(r.reply, verdict(r, healthy.port()));
                continue;
            }
            EXPECT_EQ(r.reply, std::to_string(r.seq) + " ROUTED " + route(r.user, r.domain, silent_port));
            if (r.due >= first_seconds) {
                // Set aside: answered at once, without waiting on the primary.
                EXPECT_TRUE(logs_set_aside(app().lines(), r.seq)) << r.seq;
                EXPECT_TRUE(
                    contains(app().log_of(r.seq), "Unable to find a valid connection for domain " + r.domain))
                    << r.seq;
                EXPECT_LT(r.waited(), reply_limit) << r.seq;
            }
        }
        // Nothing cached for the silent primary's domains.
        for (const std::string& row : cache()) EXPECT_NE(row.find("@h"), std::string::npos) << row;
    }

    std::set<std::string> known_healthy() const {
        std::set<std::string> known;
        for (unsigned i = 0; i < healthy_domains; ++i) known.insert("alice@" + domain("h", i));
        return known;
    }

    static constexpr unsigned silent_domains = 30;
    static constexpr unsigned healthy_domains = 5;
};

TEST_F(SilentPrimary, OneThatAcceptsAndNeverSpeaksCostsOtherDomainsNothing) {
    SmtpPeer silent(std::set<std::string>{});
    silent.set_greeting([](unsigned) { return nothing(); });
    check_traffic_beside(silent.port());
}

TEST_F(SilentPrimary, OneWhoseConnectionsAreDroppedCostsOtherDomainsNothing) {
    test_support::DroppingListener gone;
    check_traffic_beside(gone.port());
}

// Two checks wait on a primary that accepts and then says nothing: after the silence limit,
// before the reply limit, it is set aside and both are routed unverified. Nobody asks it
// until its time is up; then one check tries it again while the others are routed at once;
// once it answers, its verdicts come back.
TEST_F(SilentPrimary, ComesBackOneCheckAtATime) {
    std::atomic<bool> speaking{false};
    SmtpPeer primary(std::set<std::string>{});
    primary.set_greeting([&speaking](unsigned) { return speaking ? say("220 primary.test ESMTP") : nothing(); });
    serve("d", 6, primary.port());
    close_db();
    start({}, MERVALE_SILENCE_LIMITS_PROGRAM);
    auto routed = [&primary](unsigned seq, unsigned d) {
        return std::to_string(seq) + " ROUTED " + route("bob", domain("d", d), primary.port());
    };

    const auto begin = clock_type::now();
    app().send("1 NEW bob@d0.test");
    app().send("2 NEW bob@d1.test");
    EXPECT_EQ(app().reply("1 ", 10000), routed(1, 0));
    EXPECT_EQ(app().reply("2 ", 10000), routed(2, 1));
    EXPECT_LT(clock_type::now() - begin, reply_limit);
    EXPECT_TRUE(logs_set_aside(app().lines(), 1) || logs_set_aside(app().lines(), 2));
    const unsigned asked = primary.connections();
    EXPECT_EQ(asked, 2u);

    EXPECT_EQ(ask(3, "bob@d2.test"), routed(3, 2));
    EXPECT_TRUE(logs_set_aside(app().lines(), 3));
    EXPECT_TRUE(contains(app().log_of(3), "Unable to find a valid connection for domain d2.test"));
    EXPECT_EQ(primary.connections(), asked);

    // A wait that a busy machine can only make longer.
    std::this_thread::sleep_for(set_aside_time);
    app().send("4 NEW bob@d3.test");
    for (int i = 0; i < 400 && primary.connections() == asked; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(primary.connections(), asked + 1);
    EXPECT_EQ(ask(5, "bob@d4.test"), routed(5, 4));
    EXPECT_TRUE(contains(app().log_of(5), retry_line));
    EXPECT_EQ(app().reply("4 ", 10000), routed(4, 3));
    EXPECT_TRUE(logs_set_aside(app().lines(), 4));
    EXPECT_EQ(primary.connections(), asked + 1);

    speaking = true;
    const auto back = clock_type::now();
    std::string last;
    for (unsigned seq = 6; last != std::to_string(seq - 1) + " ERROR Username not found"; ++seq) {
        ASSERT_LT(clock_type::now() - back, set_aside_time + reply_limit + 2s) << last;
        last = ask(seq, "bob@d5.test");
        if (last.find(" ROUTED ") != std::string::npos) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(cache(), std::vector<std::string>{"bob@d5.test|1|24"});
}

// Two domains on the same two servers, the first silent: once one domain's check has set
// it aside, the other's goes to the second server at once.
TEST_F(SilentPrimary, ADomainsNextServerIsAskedAtOnceOnceTheFirstIsSetAside) {
    SmtpPeer silent(std::set<std::string>{}), second(std::set<std::string>{"alice@a.test", "alice@b.test"});
    silent.set_greeting([](unsigned) { return nothing(); });
    for (const char* name : {"a.test", "b.test"}) {
        db().add_server(name, "127.0.0.1", silent.port(), 1);
        db().add_server(name, "127.0.0.1", second.port(), 2);
    }
    close_db();
    start({}, MERVALE_SILENCE_LIMITS_PROGRAM);

    EXPECT_EQ(ask(1, "alice@a.test"), "1 ROUTED " + route("alice", "a.test", second.port()));
    EXPECT_TRUE(contains(app().log_of(1), "Unable to connect to server 127.0.0.1 (127.0.0.1)"));
    EXPECT_TRUE(logs_set_aside(app().lines(), 1));
    const unsigned asked = silent.connections();

    const auto begin = clock_type::now();
    EXPECT_EQ(ask(2, "alice@b.test"), "2 ROUTED " + route("alice", "b.test", second.port()));
    EXPECT_LT(clock_type::now() - begin, reply_limit);
    EXPECT_TRUE(logs_set_aside(app().lines(), 2));
    EXPECT_FALSE(contains(app().log_of(2), "Unable to connect to server 127.0.0.1 (127.0.0.1)"));
    EXPECT_EQ(silent.connections(), asked);
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@a.test|0|168", "alice@b.test|0|168"}));
}

// Slow is not silent. A greeting held back on purpose (sendmail's greet pause is 5 s, of the
// 10 s of silence the program allows; here 0.4 s of 1 s) for ten sessions at once, and a tarpit that answers each
// refused RCPT of a session later than the one before (Courier's 8 s, then 16 s, here a tenth) for two sessions at
// once: every verdict is right, and nothing is set aside.
TEST_F(SilentPrimary, SlowPrimariesKeepEveryVerdictAndAreNeverSetAside) {
    constexpr unsigned slow_domains = 10;
    std::set<std::string> known;
    for (unsigned i = 0; i < slow_domains; ++i) known.insert("alice@" + domain("g", i));
    std::mutex refusals_lock;               // outlives the peers' threads
    std::map<unsigned, unsigned> refusals;  // per connection
    SmtpPeer greets_late(known), tarpit(std::set<std::string>{});
    greets_late.set_greeting([](unsigned) {
        std::this_thread::sleep_for(400ms);
        return say("220 primary.test ESMTP");
    });
    tarpit.set_responder([&](const std::string& command, unsigned connection) {
        PeerAnswer answer = tarpit.standard_answer(command);
        if (command.rfind("RCPT", 0) == 0) {
            unsigned n = 0;
            {
                std::lock_guard<std::mutex> guard(refusals_lock);
                n = refusals[connection]++;
            }
            std::this_thread::sleep_for(800ms * (1u << n));
        }
        return answer;
    });
    serve("g", slow_domains, greets_late.port());
    serve("t", 2, tarpit.port());
    close_db();
    start({}, MERVALE_SILENCE_LIMITS_PROGRAM);

    unsigned seq = 0;
    for (unsigned i = 0; i < slow_domains; ++i) app().send(std::to_string(++seq) + " NEW alice@" + domain("g", i));
    for (unsigned s = 1; s <= slow_domains; ++s)
        EXPECT_EQ(app().reply(std::to_string(s) + " ", 10000),
                  std::to_string(s) + " ROUTED " + route("alice", domain("g", s - 1), greets_late.port()));
    for (const char* user : {"bob", "carol"}) {
        const unsigned first = seq + 1;
        for (unsigned i = 0; i < 2; ++i) app().send(std::to_string(++seq) + " NEW " + user + "@" + domain("t", i));
        for (unsigned s = first; s <= seq; ++s)
            EXPECT_EQ(app().reply(std::to_string(s) + " ", 10000), std::to_string(s) + " ERROR Username not found");
    }
    EXPECT_EQ(tarpit.connections(), 2u);
    for (const std::string& line : app().lines()) EXPECT_EQ(line.find("set aside"), std::string::npos) << line;
    EXPECT_EQ(cache().size(), slow_domains + 4);
}

}  // namespace
}  // namespace apptest
