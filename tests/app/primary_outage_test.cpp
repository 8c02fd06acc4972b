// Primaries that stop answering, in each of the ways a mail server can, beside a healthy
// one under steady traffic through the built program's pipes: the healthy domains keep
// their verdicts and their places in the helper's queue, and a silent primary's requests
// are refused to retry while they pile up on it, then routed to it unverified, at once, for
// as long as it stays silent. A primary back in use is not set aside again by waits begun
// before it came back; a cached verdict answers while its domain cannot be checked; slow
// primaries are not silent ones. The program under test has every limit of the real one a
// tenth as long, the set-aside time included (short_limits_main.cpp, OUTAGE_LIMITS), so
// that the traffic sees a silent primary set aside, tried again and set aside again. A
// burst of requests at a healthy primary is checked, or refused to retry, never routed
// unchecked; primaries hung at RCPT take none of the places of one that answers, however
// slowly: there the program under test has the real limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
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

// The outage program's limits.
constexpr auto reply_limit = 3s;
constexpr auto domain_wait = 1s;
constexpr auto set_aside_time = 3s;
// From the moment a primary goes silent, other domains may lose their service for about
// the silence limit (1 s): the first seconds, with room for a busy machine.
constexpr auto first_seconds = 2s;
// Room for a machine busy with sanitizer builds, past a limit.
constexpr auto margin = 1s;
// A primary hung at RCPT is told only by the reply limit: the answer to RCPT is waited for
// patiently. Until then the requests for its domains pile up on it.
constexpr auto hung_at_rcpt_seconds = reply_limit + margin;
// A request answered later than this waited on its primary (or on its domain): one routed
// unverified at once takes a few milliseconds.
constexpr auto at_once = 1s;

std::string domain(const std::string& prefix, unsigned i) { return prefix + std::to_string(i) + ".test"; }

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// A primary whose mailboxes are those whose local part begins with "alice": every address
// the traffic makes up has a verdict known in advance.
PeerAnswer answer_by_name(const SmtpPeer& peer, const std::string& command) {
    if (!starts_with(command, "RCPT")) return peer.standard_answer(command);
    if (command.find("<alice") != std::string::npos) return say("250 2.1.5 Ok");
    return say("550 5.1.1 Recipient address rejected: User unknown");
}

// Waits until peer has received count command lines beginning with start; false when they
// did not come in 10 s.
bool await_commands(const SmtpPeer& peer, const std::string& start, std::size_t count = 1) {
    const auto deadline = clock_type::now() + 10s;
    for (;;) {
        std::size_t received = 0;
        for (const std::string& command : peer.commands()) received += starts_with(command, start) ? 1 : 0;
        if (received >= count) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Requests for the domains of one primary, prefix0.test, prefix1.test, ..., in turn, one
// every `every`.
struct stream {
    std::string prefix;
    unsigned domains;
    clock_type::duration every;
    std::uint16_t port;         // their primary
    bool unknown_only = false;  // every address unknown; else known and unknown in turn
};

using request = SteadyTraffic::request;

class PrimaryOutage : public AppFixture {
protected:
    void serve(const stream& s) {
        for (unsigned i = 0; i < s.domains; ++i)
            db().add_server(domain(s.prefix, i), "127.0.0.1", static_cast<int>(s.port), 1);
    }
    std::vector<std::string> cache() {
        auto rows = db().cache_rows();
        close_db();
        return rows;
    }

    // Steady traffic for length, each stream at its own pace. The users are "alice<seq>"
    // (known to a primary that answers) or "bob<seq>": a new address each time, checked,
    // not read from the cache.
    std::vector<request> steady_traffic(const std::vector<stream>& streams, clock_type::duration length) {
        std::vector<SteadyTraffic::stream> paced;
        for (const stream& s : streams)
            paced.push_back({numbered_domains(s.prefix, s.domains), s.every,
                             [unknown_only = s.unknown_only](unsigned turn, unsigned seq) {
                                 return (unknown_only || turn % 2 == 1 ? "bob" : "alice") + std::to_string(seq);
                             }});
        SteadyTraffic traffic(app(), std::move(paced), length);
        return traffic.finish(traffic.start() + length + reply_limit + domain_wait + 5s);
    }

    // The verdict of a primary that answers.
    static std::string verdict(const request& r, unsigned port) {
        return starts_with(r.user, "alice") ? routed(r, port) : std::to_string(r.seq) + " ERROR Username not found";
    }
    static std::string routed(const request& r, unsigned port) {
        return std::to_string(r.seq) + " ROUTED " + route(r.user, r.domain, port);
    }

    // Whether the request logged why it was routed unverified at once: its primary set
    // aside. A primary holding up too many requests has its requests refused, not routed.
    bool logs_reason(unsigned seq) const { return logs_containing(seq, " is set aside until "); }
    // The refusal of a request whose primary, on 127.0.0.1, holds up too many requests
    // already, and the line it logs.
    static std::string crowding_refusal(unsigned seq) {
        return std::to_string(seq) + " FAILURE \"" + crowding_line + ", try again in a few seconds.\"";
    }
    static constexpr const char* crowding_line = "Server 127.0.0.1 (127.0.0.1) is holding up too many requests";
    // The refusal, after its request's number, of a request whose domain's checks went on
    // while it waited, but not through every request waiting for them in time.
    static constexpr const char* busy_line =
        "Server 127.0.0.1 (127.0.0.1) is busy with other requests for the domain";
    static constexpr const char* busy_refusal_text =
        " FAILURE \"Server 127.0.0.1 (127.0.0.1) is busy with other requests for the domain, try again in a "
        "few seconds.\"";
    static bool queue_refusal(const std::string& reply) {
        return reply.find(" FAILURE ") != std::string::npos &&
               reply.find("Too many requests in queue") != std::string::npos;
    }
    bool logs_containing(unsigned seq, const std::string& text) const {
        for (const std::string& line : process->log_of(seq))
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Whether a reply to seq has been read.
    bool answered(unsigned seq) const {
        const std::string start = std::to_string(seq) + " ";
        for (const std::string& line : process->lines())
            if (starts_with(line, start)) return true;
        return false;
    }
};

// ---------------------------------------------------------------------------------------
// Silent primaries beside a healthy one.

// How a primary stops answering.
enum class silence {
    never_speaks,         // accepts, never greets
    mute_after_greeting,  // greets, never answers HELO
    mute_on_mail,         // answers HELO and NOOP, never MAIL
    mute_on_rcpt,         // answers up to MAIL on every session, never RCPT
    flapping,             // silent half a second, answering the next; a connection made while
                          // silent is never answered at all
    dropped,              // its connection requests are dropped: the connect hangs
};

constexpr auto flap_half = 500ms;

// One primary that stops answering in the given way; owns its listener.
class SilentPrimary {
public:
    explicit SilentPrimary(silence how) {
        if (how == silence::dropped) {
            dropping = std::make_unique<test_support::DroppingListener>();
            return;
        }
        peer = std::make_unique<SmtpPeer>(std::set<std::string>{});
        SmtpPeer& p = *peer;
        auto mute_on = [&p](const char* word) {
            return [&p, word](const std::string& command, unsigned) {
                return starts_with(command, word) ? nothing() : p.standard_answer(command);
            };
        };
        switch (how) {
            case silence::never_speaks:
                p.set_greeting([](unsigned) { return nothing(); });
                break;
            case silence::mute_after_greeting:
                p.set_responder([](const std::string&, unsigned) { return nothing(); });
                break;
            case silence::mute_on_mail:
                p.set_responder(mute_on("MAIL"));
                break;
            case silence::mute_on_rcpt:
                p.set_responder(mute_on("RCPT"));
                break;
            case silence::flapping: {
                const auto begin = clock_type::now();
                p.set_greeting([begin](unsigned) {
                    const bool silent = (clock_type::now() - begin) / flap_half % 2 == 0;
                    return silent ? nothing() : say("220 primary.test ESMTP");
                });
                p.set_responder([&p](const std::string& command, unsigned) { return answer_by_name(p, command); });
                break;
            }
            case silence::dropped:
                break;
        }
    }
    std::uint16_t port() const { return peer ? peer->port() : dropping->port(); }

private:
    std::unique_ptr<test_support::DroppingListener> dropping;
    std::unique_ptr<SmtpPeer> peer;
};

struct outage_case {
    const char* name;
    std::vector<silence> primaries;  // each with domains_each domains of its own
    unsigned domains_each;
    clock_type::duration every;  // a request for one of its domains every
};

// For test names and failure messages.
void PrintTo(const outage_case& c, std::ostream* out) { *out << c.name; }

class SilentBesideHealthy : public PrimaryOutage, public ::testing::WithParamInterface<outage_case> {};

// Three set-aside times and more after the first silence: the traffic sees a silent
// primary set aside, tried again and set aside again.
constexpr auto traffic_length = 10s;

// Until when, from the traffic's start, requests for a primary silent in the given way pile
// up on it: until it is set aside, at the silence limit, or at the reply limit when it hangs
// at RCPT, whose answer is waited for patiently. Meanwhile the requests beyond its share of
// the helper's places are refused to retry, and the queue may be full.
clock_type::duration piling_up(silence how) {
    return how == silence::mute_on_rcpt ? hung_at_rcpt_seconds : first_seconds;
}

// Traffic as the reviewers measured it, a tenth as long: the healthy primary's 10 domains
// get 10 requests a second. A silent primary's 30 domains get 35, enough to fill the
// helper's queue within 2 s were each to wait out the reply limit (5 a second were
// measured; at that pace the queue fills only within 10 s, past the first set-aside time);
// five silent primaries at once get 5 each on 10 domains each.
//
// The healthy domains: every verdict right and cached, refused only in the first seconds
// and only for want of room in the queue. A silent primary's domains: refused while their
// requests pile up on it, those beyond its share at once, as holding up too many requests, or,
// behind a check of their domain just begun, as their domain's queue busy (a flapping primary
// falls silent anew every second, and may be refused so at any time);
// after that every request routed to it unverified, at once with the reason logged, but
// for the few that try it again; nothing cached for a silent primary, nor for a refused
// request. A flapping primary still gives verdicts, each right, and no wait on it lasts
// beyond the reply limit, after waiting for the domain.
TEST_P(SilentBesideHealthy, CostsTheHealthyDomainsNothing) {
    const outage_case& c = GetParam();
    SmtpPeer healthy(std::set<std::string>{});
    healthy.set_responder(
        [&healthy](const std::string& command, unsigned) { return answer_by_name(healthy, command); });
    std::vector<std::unique_ptr<SilentPrimary>> silent;
    std::vector<stream> streams{{"h", 10, 100ms, healthy.port()}};
    std::set<std::string> uncached_domains;
    for (std::size_t i = 0; i < c.primaries.size(); ++i) {
        silent.push_back(std::make_unique<SilentPrimary>(c.primaries[i]));
        const bool flapping = c.primaries[i] == silence::flapping;
        streams.push_back(
            {"s" + std::to_string(i) + "d", c.domains_each, c.every, silent.back()->port(), !flapping});
        if (!flapping)
            for (unsigned d = 0; d < c.domains_each; ++d) uncached_domains.insert(domain(streams.back().prefix, d));
    }
    for (const stream& s : streams) serve(s);
    close_db();
    start({}, MERVALE_OUTAGE_LIMITS_PROGRAM);

    const std::vector<request> traffic = steady_traffic(streams, traffic_length);
    // The requests that waited on a silent primary after the first seconds: its retries,
    // one at a time, at most one per set-aside time.
    std::map<std::size_t, unsigned> waited;
    unsigned flapping_verdicts = 0;  // unknown addresses a flapping primary refused
    const unsigned retries = static_cast<unsigned>(traffic_length / set_aside_time) + 2;
    std::set<std::string> refused;
    for (const request& r : traffic) {
        ASSERT_FALSE(r.reply.empty()) << r.seq << " never answered";
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        const stream& s = streams[r.stream];
        const bool is_healthy = r.stream == 0;
        const bool flapping = !is_healthy && c.primaries[r.stream - 1] == silence::flapping;
        // Until when its requests may be refused; after that, each routed at once.
        const clock_type::duration settled = is_healthy ? first_seconds : piling_up(c.primaries[r.stream - 1]);
        if (r.reply.find(" FAILURE ") != std::string::npos) {
            refused.insert(r.address());
            const bool crowding = r.reply == crowding_refusal(r.seq);
            if (crowding || r.reply == std::to_string(r.seq) + busy_refusal_text) {
                EXPECT_FALSE(is_healthy) << r.reply;
                if (!flapping) {
                    EXPECT_LT(r.due / 1ms, settled / 1ms) << r.reply;
                }
                // Turned away before it waited on anything; or, behind a check of its domain on a
                // primary that answered others meanwhile, once its wait for the domain ran out.
                EXPECT_LT(r.waited() / 1ms, ((crowding ? 0s : domain_wait) + at_once) / 1ms) << r.reply;
                EXPECT_TRUE(logs_containing(r.seq, crowding ? crowding_line : busy_line)) << r.seq;
                continue;
            }
            // For want of room in the queue.
            EXPECT_TRUE(queue_refusal(r.reply)) << r.reply;
            EXPECT_LT(r.due / 1ms, settled / 1ms) << r.reply;
            continue;
        }
        if (is_healthy) {
            EXPECT_EQ(r.reply, verdict(r, s.port));
            continue;
        }
        if (flapping)
            EXPECT_TRUE(r.reply == routed(r, s.port) || r.reply == verdict(r, s.port)) << r.reply;
        else
            EXPECT_EQ(r.reply, routed(r, s.port));
        if (r.due < settled) continue;
        EXPECT_LT(r.waited() / 1ms, (reply_limit + (flapping ? domain_wait : 0s) + margin) / 1ms)
            << r.seq << " for " << r.domain << " sent at " << r.due / 1ms << " ms";
        if (flapping) {
            flapping_verdicts += r.reply.find(" ERROR ") != std::string::npos ? 1 : 0;
            continue;
        }
        if (r.waited() >= at_once)
            ++waited[r.stream];
        else
            EXPECT_TRUE(logs_reason(r.seq)) << r.seq << " for " << r.domain << " routed at once without a reason";
    }
    for (const auto& [index, count] : waited)
        EXPECT_LE(count, retries) << "requests that waited on the primary of " << streams[index].prefix;
    // Half its connections answered: it is asked again, and still gives verdicts.
    const bool flaps = std::count(c.primaries.begin(), c.primaries.end(), silence::flapping) > 0;
    EXPECT_TRUE(!flaps || flapping_verdicts > 0);

    // Every verdict given cached, right; nothing for a silent primary's domains, nor for a
    // request refused.
    const std::vector<std::string> rows = cache();
    const std::set<std::string> cached(rows.begin(), rows.end());
    for (const std::string& row : rows) {
        const std::string email = row.substr(0, row.find('|'));
        EXPECT_EQ(row, email + (starts_with(email, "alice") ? "|0|168" : "|1|24"));
        EXPECT_EQ(uncached_domains.count(email.substr(email.find('@') + 1)), 0u) << row;
        EXPECT_EQ(refused.count(email), 0u) << row;
    }
    for (const request& r : traffic) {
        if (r.stream != 0 || r.reply.find(" FAILURE ") != std::string::npos) continue;
        const std::string email = r.user + "@" + r.domain;
        EXPECT_EQ(cached.count(email + (starts_with(r.user, "alice") ? "|0|168" : "|1|24")), 1u) << email;
    }
}

const std::vector<silence> five_kinds{silence::never_speaks, silence::mute_after_greeting, silence::mute_on_mail,
                                      silence::mute_on_rcpt, silence::dropped};

INSTANTIATE_TEST_SUITE_P(
    Kinds, SilentBesideHealthy,
    ::testing::Values(outage_case{"MuteAfterGreeting", {silence::mute_after_greeting}, 30, 1000ms / 35},
                      outage_case{"MuteOnMail", {silence::mute_on_mail}, 30, 1000ms / 35},
                      outage_case{"MuteOnRcpt", {silence::mute_on_rcpt}, 30, 1000ms / 35},
                      outage_case{"Flapping", {silence::flapping}, 30, 1000ms / 35},
                      outage_case{"FiveAtOnce", five_kinds, 10, 200ms}),
    [](const ::testing::TestParamInfo<outage_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Primaries hung at RCPT beside one that answers, with the real limits.

// Two primaries that answer up to MAIL and never RCPT, from the start, 10 domains each asked 8
// and 3 times a second, beside a primary that answers, at once or every command (its greeting
// too) after 0.25 s, so that its checks of 1 to 2 s hold 15 to 30 places at its pace. The
// answer to RCPT is waited for patiently, up to the reply limit of 30 s: meanwhile the requests
// piling up on the hung primaries share the few places of the primaries stuck at RCPT, and the
// rest are refused to retry. They never take the places of the
// primary that answers, however slowly: its requests each get their verdict, but for a few
// refused to retry at most when it holds that many places.
struct beside_hung_case {
    const char* name;
    std::chrono::milliseconds late;  // the answering primary's delay with every reply
    unsigned domains;
    clock_type::duration every;  // a request for one of its domains every
    unsigned most_refused;
};

void PrintTo(const beside_hung_case& c, std::ostream* out) { *out << c.name; }

class BesideHungAtRcpt : public PrimaryOutage, public ::testing::WithParamInterface<beside_hung_case> {};

TEST_P(BesideHungAtRcpt, ThePrimaryThatAnswersKeepsItsPlaces) {
    const beside_hung_case& c = GetParam();
    // Long enough for the hung primaries' requests to pile up as long as they ever do; their
    // wait on RCPT, to the reply limit, is not waited out: only the others' replies are read.
    constexpr auto length = 10s;
    SmtpPeer answering(std::set<std::string>{});
    answering.set_greeting([late = c.late](unsigned) {
        std::this_thread::sleep_for(late);
        return say("220 primary.test ESMTP");
    });
    answering.set_responder([&answering, late = c.late](const std::string& command, unsigned) {
        std::this_thread::sleep_for(late);
        return answer_by_name(answering, command);
    });
    SilentPrimary hung0(silence::mute_on_rcpt), hung1(silence::mute_on_rcpt);
    const std::vector<stream> streams{{"a", c.domains, c.every, answering.port()},
                                      {"x", 10, 1000ms / 8, hung0.port()},
                                      {"y", 10, 1000ms / 3, hung1.port()}};
    for (const stream& s : streams) serve(s);
    close_db();
    start();

    std::vector<SteadyTraffic::stream> paced;
    for (const stream& s : streams)
        paced.push_back({numbered_domains(s.prefix, s.domains), s.every, [](unsigned turn, unsigned seq) {
                             return (turn % 2 == 1 ? "bob" : "alice") + std::to_string(seq);
                         }});
    const std::size_t planned = SteadyTraffic::plan(paced, length).size();
    SteadyTraffic traffic(app(), std::move(paced), length);
    traffic.run_until(
        [planned](const std::deque<request>& written) {
            return written.size() == planned && std::all_of(written.begin(), written.end(), [](const request& r) {
                       return r.stream != 0 || !r.reply.empty();
                   });
        },
        length + 5s);
    const std::vector<request> requests = traffic.finish(clock_type::now());
    unsigned refused = 0;
    std::set<std::string> verdicts;
    for (const request& r : requests) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        if (r.stream != 0) {
            // Unanswered while it waits on RCPT or behind it; else refused to retry, for want of
            // places or behind its domain's check, whose answer is not late until the reply limit
            // runs out: never routed unchecked meanwhile.
            if (r.reply.empty()) continue;
            EXPECT_TRUE(r.reply == crowding_refusal(r.seq) || r.reply == std::to_string(r.seq) + busy_refusal_text)
                << r.reply;
            continue;
        }
        ASSERT_FALSE(r.reply.empty()) << r.seq << " never answered";
        if (r.reply.find(" FAILURE ") != std::string::npos) {
            ++refused;
            continue;
        }
        EXPECT_EQ(r.reply, verdict(r, answering.port())) << ::testing::PrintToString(app().log_of(r.seq));
        verdicts.insert(r.address() + (starts_with(r.user, "alice") ? "|0|168" : "|1|24"));
    }
    EXPECT_LE(refused, c.most_refused);
    const std::vector<std::string> rows = cache();
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), verdicts);
    // Ended here: the checks hung at RCPT would hold the program's end up to the reply limit.
    process.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Primaries, BesideHungAtRcpt,
    ::testing::Values(beside_hung_case{"AnsweringAtOnce", 0ms, 10, 100ms, 0},
                      beside_hung_case{"AnsweringEveryCommandIn250ms", 250ms, 100, 1000ms / 15, 10}),
    [](const ::testing::TestParamInfo<beside_hung_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// A primary back in use.

// A primary whose first sessions hang for good, one before HELO is answered and one before
// RCPT is, answers on its new sessions. Once it has given a verdict, the old sessions' waits
// running out say nothing of it: every later request is checked, until well past the
// moment they ran out.
TEST_F(PrimaryOutage, OnceBackTheWaitsOfItsOldSessionsDoNotSetItAside) {
    enum class mode { mute_after_greeting, mute_on_rcpt, answering };
    std::atomic<mode> next{mode::mute_after_greeting};
    std::mutex modes_lock;           // outlives the peer's threads
    std::map<unsigned, mode> modes;  // per connection: as the primary was when it was made
    SmtpPeer primary(std::set<std::string>{});
    primary.set_greeting([&](unsigned connection) {
        std::lock_guard<std::mutex> guard(modes_lock);
        modes[connection] = next;
        return say("220 primary.test ESMTP");
    });
    primary.set_responder([&](const std::string& command, unsigned connection) {
        mode made = mode::answering;
        {
            std::lock_guard<std::mutex> guard(modes_lock);
            made = modes[connection];
        }
        if (made == mode::mute_after_greeting) return nothing();
        if (made == mode::mute_on_rcpt && starts_with(command, "RCPT")) return nothing();
        return answer_by_name(primary, command);
    });
    constexpr unsigned domains = 10;
    serve({"d", domains, 0s, primary.port()});
    close_db();
    start({}, MERVALE_OUTAGE_LIMITS_PROGRAM);

    // d0, d1 and d2 stay held by these until their waits run out.
    app().send("1 NEW bob1@d0.test");
    app().send("2 NEW bob2@d1.test");
    ASSERT_TRUE(await_commands(primary, "HELO", 2));
    next = mode::mute_on_rcpt;
    app().send("3 NEW bob3@d2.test");
    ASSERT_TRUE(await_commands(primary, "RCPT TO: <bob3@d2.test>"));
    next = mode::answering;
    const auto back = clock_type::now();
    ASSERT_EQ(ask(4, "bob4@d3.test"), "4 ERROR Username not found");

    // Until the old waits have run out, and a while longer.
    unsigned seq = 4;
    clock_type::time_point ran_out{};
    for (;;) {
        const auto now = clock_type::now();
        if (ran_out == clock_type::time_point{} && answered(1) && answered(2) && answered(3)) ran_out = now;
        if (ran_out != clock_type::time_point{} && now >= ran_out + margin && now >= back + reply_limit + margin)
            break;
        ASSERT_LT((now - back) / 1ms, (reply_limit + 10s) / 1ms) << "the old sessions' requests were not answered";
        ++seq;
        const std::string address = "bob" + std::to_string(seq) + "@" + domain("d", 3 + seq % (domains - 3));
        EXPECT_EQ(ask(seq, address), std::to_string(seq) + " ERROR Username not found") << address;
        EXPECT_FALSE(logs_containing(seq, "Unable to find a valid connection")) << seq;
        EXPECT_FALSE(logs_containing(seq, "set aside")) << seq;
        std::this_thread::sleep_for(100ms);
    }
    for (unsigned old = 1; old <= 3; ++old) {
        const std::string address = "bob" + std::to_string(old);
        EXPECT_EQ(app().reply(std::to_string(old) + " ", 1000),
                  std::to_string(old) + " ROUTED " + route(address, domain("d", old - 1), primary.port()));
    }
    // Every verdict cached; nothing for the old sessions' addresses.
    EXPECT_EQ(cache().size(), seq - 3);
}

// ---------------------------------------------------------------------------------------
// The cache first.

// A domain whose check cannot be made, because another request's check holds it (its RCPT
// unanswered), or because its primary is set aside while the retry holds it: a verdict
// cached for the address answers all the same, and nothing is written.
TEST_F(PrimaryOutage, ACachedVerdictAnswersWhileTheDomainCannotBeChecked) {
    std::atomic<bool> mute_rcpt{false};
    SmtpPeer primary(std::set<std::string>{});
    primary.set_responder([&](const std::string& command, unsigned) {
        if (mute_rcpt && starts_with(command, "RCPT")) return nothing();
        return answer_by_name(primary, command);
    });
    db().add_server("c.test", "127.0.0.1", primary.port(), 1);
    close_db();
    start({}, MERVALE_OUTAGE_LIMITS_PROGRAM);
    const std::string known_route = route("alice", "c.test", primary.port());

    ASSERT_EQ(ask(1, "alice@c.test"), "1 ROUTED " + known_route);
    ASSERT_EQ(ask(2, "bob@c.test"), "2 ERROR Username not found");
    const std::vector<std::string> seeded{"alice@c.test|0|168", "bob@c.test|1|24"};
    ASSERT_EQ(cache(), seeded);

    // The cached unknown and known addresses, asked together.
    auto ask_cached = [&](unsigned seq, clock_type::duration within, const char* while_) {
        const auto sent = clock_type::now();
        app().send(std::to_string(seq) + " NEW bob@c.test");
        app().send(std::to_string(seq + 1) + " NEW alice@c.test");
        EXPECT_EQ(app().reply(std::to_string(seq) + " ", 10000), std::to_string(seq) + " ERROR Username not found")
            << while_;
        EXPECT_EQ(app().reply(std::to_string(seq + 1) + " ", 10000),
                  std::to_string(seq + 1) + " ROUTED " + known_route)
            << while_;
        EXPECT_LT((clock_type::now() - sent) / 1ms, within / 1ms) << while_;
        for (unsigned s : {seq, seq + 1})
            ASSERT_TRUE(app().wait_line("* [" + std::to_string(s) + "] Thread processing done"));
        EXPECT_TRUE(contains(app().log_of(seq), "Address found unknown in cache")) << while_;
        EXPECT_TRUE(contains(app().log_of(seq + 1), "Address found known in cache")) << while_;
    };

    mute_rcpt = true;
    app().send("3 NEW carol@c.test");
    ASSERT_TRUE(await_commands(primary, "RCPT TO: <carol@c.test>"));
    ask_cached(4, domain_wait + margin, "while another request holds the domain");
    // Its wait ran out: the primary is set aside.
    EXPECT_EQ(app().reply("3 ", 10000), "3 ROUTED " + route("carol", "c.test", primary.port()));

    // A wait that a busy machine can only make longer.
    std::this_thread::sleep_for(set_aside_time);
    app().send("6 NEW dave@c.test");
    ASSERT_TRUE(await_commands(primary, "RCPT TO: <dave@c.test>")) << "no retry";
    ask_cached(7, at_once, "while the primary is set aside and its retry holds the domain");
    EXPECT_EQ(app().reply("6 ", 10000), "6 ROUTED " + route("dave", "c.test", primary.port()));
    EXPECT_EQ(cache(), seeded);
}

// ---------------------------------------------------------------------------------------
// Slow is not silent.

// Under steady traffic, at once: a greeting held 0.6 s (of the 1 s of silence allowed); a
// tarpit answering each session's first refusal after 0.8 s and its second after 1.6 s, a
// few requests a second; every RCPT answered after 0.5 s, 2 requests a second. Every
// verdict right, and nothing set aside or turned away.
TEST_F(PrimaryOutage, SlowPrimariesUnderSteadyTrafficKeepEveryVerdict) {
    std::mutex refusals_lock;               // outlives the peers' threads
    std::map<unsigned, unsigned> refusals;  // per connection of the tarpit
    SmtpPeer greets_late(std::set<std::string>{}), tarpit(std::set<std::string>{}),
        slow_rcpt(std::set<std::string>{});
    greets_late.set_greeting([](unsigned) {
        std::this_thread::sleep_for(600ms);
        return say("220 primary.test ESMTP");
    });
    greets_late.set_responder(
        [&greets_late](const std::string& command, unsigned) { return answer_by_name(greets_late, command); });
    tarpit.set_responder([&](const std::string& command, unsigned connection) {
        if (starts_with(command, "RCPT")) {
            unsigned n = 0;
            {
                std::lock_guard<std::mutex> guard(refusals_lock);
                n = refusals[connection]++;
            }
            std::this_thread::sleep_for(800ms * (1u << n));
        }
        return answer_by_name(tarpit, command);
    });
    slow_rcpt.set_responder([&slow_rcpt](const std::string& command, unsigned) {
        if (starts_with(command, "RCPT")) std::this_thread::sleep_for(500ms);
        return answer_by_name(slow_rcpt, command);
    });
    const std::vector<stream> streams{{"g", 10, 200ms, greets_late.port()},
                                      {"t", 6, 1000ms / 3, tarpit.port(), true},
                                      {"r", 4, 500ms, slow_rcpt.port()}};
    for (const stream& s : streams) serve(s);
    close_db();
    start({}, MERVALE_OUTAGE_LIMITS_PROGRAM);

    const std::vector<request> traffic = steady_traffic(streams, 4s);
    for (const request& r : traffic) EXPECT_EQ(r.reply, verdict(r, streams[r.stream].port));
    for (const std::string& line : app().lines()) {
        EXPECT_EQ(line.find("set aside"), std::string::npos) << line;
        EXPECT_EQ(line.find("holding up"), std::string::npos) << line;
    }
    EXPECT_EQ(cache().size(), traffic.size());
}

// A primary that answers every reply, the greeting too, after 0.1 to 0.3 s, with 40
// requests for its domains in flight all along: fewer than the helper's places that its
// primaries may hold, each wait shorter than the silence limit. Every verdict right, and
// nothing set aside or turned away.
TEST_F(PrimaryOutage, APrimaryLateWithEveryReplyKeepsEveryVerdictWithFortyRequestsInFlight) {
    std::atomic<unsigned> replies{0};  // outlives the peer's threads
    auto late = [&replies] {
        const unsigned n = replies++;
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + n * 73 % 201));
    };
    SmtpPeer slow(std::set<std::string>{});
    slow.set_greeting([&late](unsigned) {
        late();
        return say("220 primary.test ESMTP");
    });
    slow.set_responder([&slow, &late](const std::string& command, unsigned) {
        late();
        return answer_by_name(slow, command);
    });
    constexpr unsigned in_flight = 40, total = 120;
    serve({"f", in_flight, 0s, slow.port()});
    close_db();
    start({}, MERVALE_OUTAGE_LIMITS_PROGRAM);

    // Request seq is for domain f<(seq - 1) % 40>: the next one for a domain is sent once
    // the one before it is answered, so that none waits for another's check of its domain.
    std::map<unsigned, request> sent;
    auto send = [this, &sent](unsigned seq) {
        const std::string user = (seq % 2 ? "alice" : "bob") + std::to_string(seq);
        const request& r = sent[seq] = {seq, 0, user, domain("f", (seq - 1) % in_flight), {}, {}, "", {}};
        app().send(std::to_string(seq) + " NEW " + r.user + "@" + r.domain);
    };
    for (unsigned seq = 1; seq <= in_flight; ++seq) send(seq);
    const auto deadline = clock_type::now() + 60s;
    for (unsigned got = 0; got < total; ++got) {
        const std::string line = app().reply("", test_support::milliseconds_left(deadline));
        ASSERT_FALSE(line.empty()) << got << " answered of " << total;
        const unsigned seq = static_cast<unsigned>(std::stoul(line.substr(0, line.find(' '))));
        ASSERT_EQ(sent.count(seq), 1u) << line;
        EXPECT_EQ(line, verdict(sent[seq], slow.port()));
        if (seq + in_flight <= total) send(seq + in_flight);
    }
    for (const std::string& line : app().lines()) {
        EXPECT_EQ(line.find("set aside"), std::string::npos) << line;
        EXPECT_EQ(line.find("holding up"), std::string::npos) << line;
    }
    EXPECT_EQ(cache().size(), total);
}

// Refusals that come later than the silence limit (1 s), 1.2 and 2 times it, from a primary
// that answers the rest at once, known recipients included: a tarpit, or a policy service
// slow with unknown recipients. The answer to RCPT is waited for patiently, whether known
// recipients are answered meanwhile (mixed traffic) or not (unknown addresses alone).
struct slow_refusal_case {
    const char* name;
    clock_type::duration refusal;  // how late each 550 comes
    bool unknown_only;
};

void PrintTo(const slow_refusal_case& c, std::ostream* out) { *out << c.name; }

class SlowRefusals : public PrimaryOutage, public ::testing::WithParamInterface<slow_refusal_case> {};

// A few domains at a low rate: a request every 250 ms, each domain's every 750 ms, so that
// checks of different domains overlap and wait on the primary together; a domain's next
// request may come while its check still waits for a refusal, and wait behind it for the
// domain (1 s) and then be routed unverified, as any such request. Every address asked by
// RCPT gets its verdict, right and cached; every other one waited for its domain; nothing is
// set aside, nor refused.
TEST_P(SlowRefusals, AreWaitedForPatiently) {
    const slow_refusal_case& c = GetParam();
    SmtpPeer slow(std::set<std::string>{});
    slow.set_responder([&slow, late = c.refusal](const std::string& command, unsigned) {
        PeerAnswer answer = answer_by_name(slow, command);
        if (starts_with(command, "RCPT") && command.find("<alice") == std::string::npos)
            std::this_thread::sleep_for(late);
        return answer;
    });
    const stream s{"t", 3, 250ms, slow.port(), c.unknown_only};
    serve(s);
    close_db();
    start({}, MERVALE_OUTAGE_LIMITS_PROGRAM);

    const std::vector<request> traffic = steady_traffic({s}, 4s);
    const std::vector<std::string> commands = slow.commands();
    const std::set<std::string> asked(commands.begin(), commands.end());
    const std::vector<std::string> rows = cache();
    const std::set<std::string> cached(rows.begin(), rows.end());
    unsigned checked = 0, refusals = 0;
    for (const request& r : traffic) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        const bool known = starts_with(r.user, "alice");
        if (asked.count("RCPT TO: <" + r.address() + ">") != 0) {
            EXPECT_EQ(r.reply, verdict(r, s.port)) << ::testing::PrintToString(app().log_of(r.seq));
            EXPECT_EQ(cached.count(r.address() + (known ? "|0|168" : "|1|24")), 1u);
            ++checked;
            refusals += known ? 0 : 1;
            continue;
        }
        // Its wait for the domain ran out: behind a check that stood still, it is routed
        // unverified; behind checks that went on, refused to retry.
        if (r.reply == std::to_string(r.seq) + busy_refusal_text) continue;
        EXPECT_EQ(r.reply, routed(r, s.port));
        EXPECT_TRUE(logs_containing(r.seq, "Another request is still checking domain " + r.domain))
            << ::testing::PrintToString(app().log_of(r.seq));
    }
    // A refusal, at least, for each domain: two a domain and more, but that a busy machine
    // may keep some requests waiting for their domains longer.
    EXPECT_GE(refusals, s.domains);
    EXPECT_EQ(rows.size(), checked);
    for (const std::string& line : app().lines()) {
        EXPECT_EQ(line.find("set aside"), std::string::npos) << line;
        EXPECT_EQ(line.find("holding up"), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, SlowRefusals,
                         ::testing::Values(slow_refusal_case{"Mixed1200ms", 1200ms, false},
                                           slow_refusal_case{"Mixed2000ms", 2000ms, false},
                                           slow_refusal_case{"UnknownOnly1200ms", 1200ms, true},
                                           slow_refusal_case{"UnknownOnly2000ms", 2000ms, true}),
                         [](const ::testing::TestParamInfo<slow_refusal_case>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------
// A burst at a healthy primary.

// A dictionary attack on one domain: 200 addresses in 1 s, 9 in 10 unknown, at a primary
// that answers every reply after 20 ms, so that the domain's checks, one at a time on its
// session, get through about 10 a second; beside it another primary, as late, with 5
// domains at 20 requests a second, and the attacked domain's two addresses already cached,
// asked again 10 times a second. No unknown address is routed: the requests beyond the
// attacked domain's queue are refused at once, to be asked again, and so are those let wait
// whose wait for the domain runs out while its checks go on; the
// cache answers for the addresses it holds, and the other domains' requests each get their
// verdict, none refused; every verdict right and cached, nothing cached for a refused
// request.
struct burst_case {
    const char* name;
    std::string program;               // "" for the real one
    clock_type::duration domain_wait;  // the program's
    bool waits_run_out;                // the checks let wait outlast the wait for the domain
};

void PrintTo(const burst_case& c, std::ostream* out) { *out << c.name; }

class Burst : public PrimaryOutage, public ::testing::WithParamInterface<burst_case> {};

TEST_P(Burst, IsCheckedOrRefusedNeverRoutedUnchecked) {
    const burst_case& c = GetParam();
    constexpr auto late = 20ms;
    constexpr auto length = 1s;
    SmtpPeer primaries(std::set<std::string>{}, 0, 2);
    primaries.set_greeting([late](unsigned) {
        std::this_thread::sleep_for(late);
        return say("220 primary.test ESMTP");
    });
    primaries.set_responder([&primaries, late](const std::string& command, unsigned) {
        std::this_thread::sleep_for(late);
        return answer_by_name(primaries, command);
    });
    serve({"a", 1, 0s, primaries.port(0)});
    serve({"b", 5, 0s, primaries.port(1)});
    close_db();
    start({}, c.program);
    // Asked before the traffic, whose requests are numbered from 1.
    ASSERT_EQ(ask(1001, "alice0@a0.test"), "1001 ROUTED " + route("alice0", "a0.test", primaries.port(0)));
    ASSERT_EQ(ask(1002, "bob0@a0.test"), "1002 ERROR Username not found");
    std::set<std::string> verdicts{"alice0@a0.test|0|168", "bob0@a0.test|1|24"};

    enum : std::size_t { attack, beside, cached };
    const std::vector<std::uint16_t> ports{primaries.port(0), primaries.port(1), primaries.port(0)};
    SteadyTraffic steady(
        app(),
        {{{"a0.test"},
          5ms,
          [](unsigned turn, unsigned seq) { return (turn % 10 == 0 ? "alice" : "bob") + std::to_string(seq); }},
         {numbered_domains("b", 5), 50ms,
          [](unsigned turn, unsigned seq) { return (turn % 2 == 0 ? "alice" : "bob") + std::to_string(seq); }},
         {{"a0.test"}, 100ms, [](unsigned turn, unsigned) { return turn % 2 == 0 ? "alice0" : "bob0"; }}},
        length);
    const std::vector<request> traffic = steady.finish(steady.start() + length + c.domain_wait + 5s);

    std::set<std::string> refused;
    unsigned attack_verdicts = 0, refused_once_waited = 0;
    for (const request& r : traffic) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        ASSERT_FALSE(r.reply.empty()) << r.seq << " never answered";
        const bool known = starts_with(r.user, "alice");
        if (r.stream == attack && r.reply.find(" FAILURE ") != std::string::npos) {
            if (r.reply == std::to_string(r.seq) + busy_refusal_text) {
                // At once, beyond the queue's places; or once the wait for the domain is over.
                EXPECT_LT(r.waited() / 1ms, (c.domain_wait + margin) / 1ms) << r.reply;
                refused_once_waited += r.waited() >= c.domain_wait ? 1 : 0;
            } else {
                EXPECT_TRUE(r.reply == crowding_refusal(r.seq) || queue_refusal(r.reply)) << r.reply;
                EXPECT_LT(r.waited() / 1ms, at_once / 1ms) << r.reply;
            }
            refused.insert(r.address());
            continue;
        }
        EXPECT_EQ(r.reply, verdict(r, ports[r.stream])) << ::testing::PrintToString(app().log_of(r.seq));
        if (r.stream == cached) {
            EXPECT_TRUE(
                logs_containing(r.seq, known ? "Address found known in cache" : "Address found unknown in cache"))
                << ::testing::PrintToString(app().log_of(r.seq));
            continue;
        }
        verdicts.insert(r.address() + (known ? "|0|168" : "|1|24"));
        attack_verdicts += r.stream == attack ? 1 : 0;
    }
    // The attack went past its domain's queue, and the primary kept checking meanwhile.
    EXPECT_GT(refused.size(), 0u);
    EXPECT_GT(attack_verdicts, 0u);
    if (c.waits_run_out) {
        EXPECT_GT(refused_once_waited, 0u);
    }
    const std::vector<std::string> rows = cache();
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), verdicts);
}

// With the real limits, the 22 requests the domains' queues let wait at most are all checked
// within the 10 s a request waits for its domain (but on a machine so busy that the checks
// fall behind); with the outage program's wait of 1 s, most of them outlast it.
INSTANTIATE_TEST_SUITE_P(
    Programs, Burst,
    ::testing::Values(burst_case{"RealLimits", "", 10s, false},
                      burst_case{"WaitsRunOut", MERVALE_OUTAGE_LIMITS_PROGRAM, domain_wait, true}),
    [](const ::testing::TestParamInfo<burst_case>& info) { return std::string(info.param.name); });

// A message to 40 recipients of one domain, all known, at a primary that answers RCPT after
// 0.2 s: the domain's checks, one at a time, get through all of them within the wait for the
// domain's turn, and its queue is let take them all. Beside it, another primary answering every
// command after 0.1 s, whose 40 domains are asked 16 times a second (each every 2.4 s, so that
// their checks seldom wait for one another): its checks at once, each on a new session to it but
// for two, hold about 10 places all along. When the places run out, the burst's queue, holding
// more than its even share, gives up its newest to be refused to retry, not the other primary's
// requests, which each get their verdict. The real limits.
TEST_F(PrimaryOutage, ABurstAtOneDomainGivesUpItsExcessNotTheOtherDomainsPlaces) {
    constexpr unsigned recipients = 40;
    constexpr auto length = 8s;
    SmtpPeer burst_primary(std::set<std::string>{});
    burst_primary.set_responder([&burst_primary](const std::string& command, unsigned) {
        if (starts_with(command, "RCPT")) std::this_thread::sleep_for(200ms);
        return answer_by_name(burst_primary, command);
    });
    SmtpPeer busy_primary(std::set<std::string>{});
    busy_primary.set_responder([&busy_primary](const std::string& command, unsigned) {
        std::this_thread::sleep_for(100ms);
        return answer_by_name(busy_primary, command);
    });
    serve({"m", 1, 0s, burst_primary.port()});
    serve({"o", 40, 0s, busy_primary.port()});
    close_db();
    start();

    // A stream a recipient, each due once, at the start: written one right after the other.
    std::vector<SteadyTraffic::stream> streams(recipients, {{"m0.test"}, 2 * length, [](unsigned, unsigned seq) {
                                                                return "alice" + std::to_string(seq);
                                                            }});
    streams.push_back({numbered_domains("o", 40), 60ms, [](unsigned turn, unsigned seq) {
                           return (turn % 2 == 0 ? "alice" : "bob") + std::to_string(seq);
                       }});
    SteadyTraffic traffic(app(), streams, length);
    const std::vector<request> requests = traffic.finish(traffic.start() + length + 10s + 5s);
    unsigned burst_verdicts = 0;
    for (const request& r : requests) {
        SCOPED_TRACE(r.address() + " sent at " + std::to_string(r.due / 1ms) + " ms");
        ASSERT_FALSE(r.reply.empty()) << r.seq << " never answered";
        if (r.stream == recipients) {
            EXPECT_EQ(r.reply, verdict(r, busy_primary.port())) << ::testing::PrintToString(app().log_of(r.seq));
            continue;
        }
        if (r.reply == std::to_string(r.seq) + busy_refusal_text) continue;
        EXPECT_EQ(r.reply, routed(r, burst_primary.port())) << ::testing::PrintToString(app().log_of(r.seq));
        ++burst_verdicts;
    }
    // The burst's queue gave up only what the other primary's checks needed.
    EXPECT_GE(burst_verdicts, recipients / 2);
}

}  // namespace
}  // namespace apptest
