// What real servers rarely do, played by scripted peers on loopback: replies in pieces or
// in several lines, refusals at each step, broken and silent sessions, failover.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app_fixture.h"
#include "capped_peer.h"
#include "dropping_listener.h"
#include "smtp_peer.h"
#include "steady_traffic.h"

namespace apptest {
namespace {

std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

class Dialogue : public AppFixture {
protected:
    // Serves example.test from the given peers, in this order.
    void serve(const std::vector<unsigned>& ports) {
        db().exec("DELETE FROM domain_ips");
        int order = 0;
        for (unsigned port : ports) db().add_server("example.test", "127.0.0.1", static_cast<int>(port), ++order);
        close_db();
    }
    std::vector<std::string> cache() {
        auto rows = db().cache_rows();
        close_db();
        return rows;
    }
    std::string known(unsigned seq, unsigned port) {
        return std::to_string(seq) + " ROUTED " + route("alice", "example.test", port);
    }
    std::string unknown(unsigned seq) { return std::to_string(seq) + " ERROR Username not found"; }

    // The users the table tests ask for, in this order, and whether the peer knows them.
    const std::vector<std::pair<std::string, bool>> users = {
        {"alice", true}, {"bob", false}, {"carol", true}, {"dave", false}};
    // The cache once each of them got its real verdict.
    const std::vector<std::string> verdicts_of_users = {"alice@example.test|0|168", "bob@example.test|1|24",
                                                        "carol@example.test|0|168", "dave@example.test|1|24"};
    // For the next case of a table: a program started afresh, with an empty cache, that
    // serves example.test from port.
    void restart_serving(unsigned port) {
        TearDown();
        db().exec("DELETE FROM account_cache");
        serve({port});
        start();
    }
};

TEST_F(Dialogue, RepliesInPiecesOrManyLinesKeepCommandsAndAnswersInStep) {
    SmtpPeer peer;
    // A three-line greeting trickling in, cut inside its lines.
    peer.set_greeting([](unsigned) {
        PeerAnswer greeting{{"220-primary.test first", " line\r\n220-sec", "ond line\r", "\n220 last line\r\n"}};
        greeting.pause_ms = 30;
        return greeting;
    });
    peer.set_responder([&peer](const std::string& command, unsigned) {
        if (command.rfind("HELO", 0) == 0)  // several lines in one piece
            return say("250-primary.test\r\n250-PIPELINING\r\n250 8BITMIME");
        if (command.rfind("RCPT", 0) == 0) {
            PeerAnswer answer = peer.standard_answer(command);
            const std::string text = answer.chunks[0];
            answer.chunks = {text.substr(0, 2), text.substr(2)};  // "25" ... "0 2.1.5 Ok"
            answer.pause_ms = 30;
            return answer;
        }
        return peer.standard_answer(command);
    });
    serve({peer.port()});
    start({"-v"});
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, peer.port()));
    EXPECT_EQ(ask(2, "bob@example.test"), unknown(2));
    EXPECT_EQ(ask(3, "carol@example.test"), unknown(3));
    EXPECT_EQ(ask(4, "Alice@example.test [MAIL]"), known(4, peer.port()));  // cached
    // The transcript shows each reply whole, one log line per reply line.
    const auto log = app().log_of(1);
    const auto greeting = std::find(log.begin(), log.end(), "SMTP < 220-primary.test first line");
    ASSERT_NE(greeting, log.end()) << ::testing::PrintToString(log);
    ASSERT_GE(log.end() - greeting, 4);
    EXPECT_EQ(*(greeting + 1), "220-second line");
    EXPECT_EQ(*(greeting + 2), "220 last line");
    EXPECT_EQ(*(greeting + 3), "SMTP > HELO backup.test");
    EXPECT_TRUE(contains(log, "SMTP < 250-primary.test"));
    // One session carried the three checks in step and said QUIT after its second refusal;
    // the cached answer then opened the next.
    EXPECT_EQ(peer.connections(), 2u);
    EXPECT_EQ(count(peer.commands(), "QUIT"), 1u);
    EXPECT_EQ(count(peer.commands(), "RCPT TO: <carol@example.test>"), 1u);
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@example.test|0|168", "bob@example.test|1|24",
                                                 "carol@example.test|1|24"}));
}

// Replies that answer no command, in each way a primary sends them. A verdict is only
// ever taken from the answer to its own RCPT: an address the primary does not know is
// never routed with a positive cache row, one it knows is never refused.
TEST_F(Dialogue, RepliesNoCommandAskedForNeverBecomeAVerdict) {
    enum class outcome {
        verdicts,   // every request gets the primary's real answer
        fail_open,  // every request is routed unverified, nothing cached
        either,     // depends on when the stray bytes arrive; never a wrong verdict
    };
    using override_answer = std::function<std::optional<PeerAnswer>(const std::string& command)>;
    struct Case {
        const char* name;
        std::optional<PeerAnswer> greeting;
        override_answer answer;
        std::function<void(SmtpPeer&)> between_requests;
        outcome expected;
        unsigned connections;  // 0: not checked
    };
    auto on = [](const char* word, PeerAnswer reply) -> override_answer {
        return [word, reply](const std::string& command) -> std::optional<PeerAnswer> {
            if (command.rfind(word, 0) == 0) return reply;
            return std::nullopt;
        };
    };
    auto in_writes = [](std::vector<std::string> chunks, int pause_ms) {
        PeerAnswer answer{std::move(chunks)};
        answer.pause_ms = pause_ms;
        return answer;
    };
    const std::vector<Case> cases = {
        {"two greetings in one write", say("220 first.test ESMTP\r\n220 second.test ESMTP"), nullptr, nullptr,
         outcome::verdicts, 1},
        {"two greetings in two writes", in_writes({"220 first.test ESMTP\r\n", "220 second.test ESMTP\r\n"}, 50),
         nullptr, nullptr, outcome::verdicts, 1},
        {"another reply in the greeting's write", say("220 first.test ESMTP\r\n250 first.test ready"), nullptr,
         nullptr, outcome::verdicts, 1},
        {"extra reply after HELO in the same write", std::nullopt,
         on("HELO", say("250 primary.test\r\n250 primary.test again")), nullptr, outcome::fail_open, 4},
        {"extra reply after HELO in a later write", std::nullopt,
         on("HELO", in_writes({"250 primary.test\r\n", "250 primary.test again\r\n"}, 5)), nullptr, outcome::either,
         0},
        {"stray reply after RSET in the same write", std::nullopt, on("RSET", say("250 2.0.0 Ok\r\n250 2.0.0 Ok")),
         nullptr, outcome::fail_open, 4},
        // Arrives between two requests: the kept connection is stale and replaced.
        {"stray reply after RSET between requests", std::nullopt, nullptr,
         [](SmtpPeer& peer) { peer.say_unasked("250 2.0.0 Ok"); }, outcome::verdicts, 4},
        // A server that says 421 to an idle client and closes: the next request connects
        // afresh and is verified.
        {"farewell on an idle kept connection", std::nullopt, nullptr,
         [](SmtpPeer& peer) {
             peer.say_and_close("421 4.4.2 primary.test Error: timeout exceeded");
             for (int i = 0; i < 200 && peer.open_connections() > 0; ++i) usleep(10000);
         },
         outcome::verdicts, 4},
    };
    const std::string out_of_step = "Server 127.0.0.1 (127.0.0.1) answered out of step, address not verified";

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer({"alice@example.test", "carol@example.test"});
        if (c.greeting) peer.set_greeting([&c](unsigned) { return *c.greeting; });
        peer.set_responder([&](const std::string& command, unsigned) {
            if (c.answer) {
                if (std::optional<PeerAnswer> special = c.answer(command)) return *special;
            }
            return peer.standard_answer(command);
        });
        restart_serving(peer.port());
        unsigned seq = 0;
        for (const auto& [user, known] : users) {
            ++seq;
            const std::string routed = std::to_string(seq) + " ROUTED " + route(user, "example.test", peer.port());
            const std::string refused = std::to_string(seq) + " ERROR Username not found";
            const std::string reply = ask(seq, user + "@example.test");
            const auto log = app().log_of(seq);
            switch (c.expected) {
                case outcome::verdicts:
                    EXPECT_EQ(reply, known ? routed : refused) << user;
                    EXPECT_FALSE(contains(log, out_of_step)) << user;
                    EXPECT_FALSE(contains(log, "Unable to find a valid connection for domain example.test"))
                        << user;
                    break;
                case outcome::fail_open:
                    EXPECT_EQ(reply, routed) << user;
                    EXPECT_TRUE(contains(log, out_of_step)) << user << ::testing::PrintToString(log);
                    break;
                case outcome::either:
                    EXPECT_TRUE(reply == routed || (!known && reply == refused)) << reply;
                    break;
            }
            if (c.between_requests) c.between_requests(peer);
        }
        const std::vector<std::string> rows = cache();
        for (const auto& [user, known] : users) {
            // Never the opposite verdict; fail open leaves no row at all.
            EXPECT_FALSE(contains(rows, user + "@example.test|" + (known ? "1|24" : "0|168"))) << user;
        }
        if (c.expected == outcome::verdicts) {
            EXPECT_EQ(rows, verdicts_of_users);
        }
        if (c.expected == outcome::fail_open) {
            EXPECT_TRUE(rows.empty());
        }
        if (c.connections != 0) {
            EXPECT_EQ(peer.connections(), c.connections);
        }
        EXPECT_EQ(finish(), 0);
    }
}

// A primary that ends the session after giving its answer to RCPT: the answer stands, and
// the next check connects afresh. Each case ends every check it can so. A refusal is cached.
// An acceptance is cached only when RSET was answered 2xx first: when the server closes in
// place of that, the replies might have lagged one behind the commands (RCPT reading MAIL's
// 250), so the address is routed unverified.
TEST_F(Dialogue, AServerThatSaysGoodbyeCostsNoVerdict) {
    struct Case {
        const char* name;
        // The answer to a command on a connection, or none for the standard one.
        std::function<std::optional<PeerAnswer>(SmtpPeer&, const std::string&, unsigned connection)> answer;
        bool acceptance_cached;
    };
    auto closing = [](PeerAnswer answer) {
        answer.close = true;
        return answer;
    };
    // The server closes its end after its last word, or leaves the close to the client, as
    // a 421 allows.
    enum class then { server_closes, client_closes };
    auto ending = [closing](PeerAnswer answer, then after) {
        return after == then::server_closes ? closing(answer) : answer;
    };
    auto after_rcpt = [ending](std::vector<std::string> extra, int pause_ms, then after = then::server_closes) {
        return [ending, extra, pause_ms, after](SmtpPeer& peer, const std::string& command,
                                                unsigned) -> std::optional<PeerAnswer> {
            if (command.rfind("RCPT", 0) != 0) return std::nullopt;
            PeerAnswer answer = peer.standard_answer(command);
            if (pause_ms == 0) {
                answer.chunks[0] += extra[0];
            } else {
                answer.chunks.insert(answer.chunks.end(), extra.begin(), extra.end());
                answer.pause_ms = pause_ms;
            }
            return ending(answer, after);
        };
    };
    auto on_rset = [ending](const std::string& text, then after = then::server_closes) {
        return [ending, text, after](SmtpPeer&, const std::string& command, unsigned) -> std::optional<PeerAnswer> {
            if (command != "RSET") return std::nullopt;
            return ending(say(text), after);
        };
    };
    // Closes with 421 the first session on the given command, once the session has seen
    // `before` of them (one: the second request, on the kept session).
    auto first_session_closes_on = [closing](std::string word, unsigned before) {
        auto seen = std::make_shared<unsigned>(0);
        return [closing, word, before, seen](SmtpPeer&, const std::string& command,
                                             unsigned connection) -> std::optional<PeerAnswer> {
            if (connection != 1 || command.rfind(word, 0) != 0 || (*seen)++ < before) return std::nullopt;
            return closing(say("421 4.7.0 primary.test Error: too many messages in this connection"));
        };
    };
    const std::vector<Case> cases = {
        {"RSET refused, then closed (Exim's command limit)", on_rset("554 Too many nonmail commands"), false},
        {"RSET answered 421, then closed (Postfix's error limit)",
         on_rset("421 4.7.0 primary.test Error: too many errors"), false},
        {"421 after RCPT's answer in the same write",
         after_rcpt({"421 4.4.2 primary.test Error: timeout exceeded\r\n"}, 0), false},
        {"421 after RCPT's answer in a later write",
         after_rcpt({"421 4.4.2 primary.test Error: timeout exceeded\r\n"}, 30), false},
        {"421 after RSET's 250", on_rset("250 2.0.0 Ok\r\n421 4.3.2 primary.test Service shutting down"), true},
        // The program closes at once, without waiting for the server to close.
        {"RSET answered 421, left open",
         on_rset("421 4.7.0 primary.test Error: too many errors", then::client_closes), false},
        {"421 after RCPT's answer, left open",
         after_rcpt({"421 4.4.2 primary.test Error: timeout exceeded\r\n"}, 30, then::client_closes), false},
        {"421 after RSET's 250, left open",
         on_rset("250 2.0.0 Ok\r\n421 4.3.2 primary.test Service shutting down", then::client_closes), true},
        {"MAIL answered 421 on a kept session", first_session_closes_on("MAIL", 1), true},
        {"NOOP answered 421 on a kept session", first_session_closes_on("NOOP", 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer({"alice@example.test", "carol@example.test"});
        peer.set_responder([&](const std::string& command, unsigned connection) {
            if (std::optional<PeerAnswer> special = c.answer(peer, command, connection)) return *special;
            return peer.standard_answer(command);
        });
        restart_serving(peer.port());
        unsigned seq = 0;
        for (const auto& [user, known] : users) {
            ++seq;
            const std::string expected = known ? std::to_string(seq) + " ROUTED " +
                                                     route(user, "example.test", peer.port())
                                               : unknown(seq);
            const auto begin = std::chrono::steady_clock::now();
            EXPECT_EQ(ask(seq, user + "@example.test"), expected) << user;
            // Nothing waits for the server to close (the reply limit is 30 s).
            EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1)) << user;
            const auto log = app().log_of(seq);
            EXPECT_EQ(log.size(), 4u) << ::testing::PrintToString(log);  // started, verifying, outcome, done
        }
        std::vector<std::string> expected_rows;
        for (const std::string& row : verdicts_of_users)
            if (c.acceptance_cached || row.find("|1|") != std::string::npos) expected_rows.push_back(row);
        EXPECT_EQ(cache(), expected_rows);
        EXPECT_EQ(finish(), 0);
    }
}

// Replies that lag one behind the commands, then a server that drops the session right
// after refusing RCPT: RCPT reads MAIL's 250 and RSET reads the refusal, just as a goodbye
// would look. An acceptance read so is never cached.
TEST_F(Dialogue, LaggingRepliesBeforeADropNeverBecomeAnAcceptance) {
    SmtpPeer peer;
    peer.set_responder([&peer](const std::string& command, unsigned) {
        if (command == "NOOP") {
            PeerAnswer late_twice{{"250 2.0.0 Ok\r\n", "250 2.0.0 Ok again\r\n"}};
            late_twice.pause_ms = 150;
            return late_twice;
        }
        if (command.rfind("MAIL", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (command == "RCPT TO: <bob@example.test>") {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            PeerAnswer refusal = say("550 5.1.1 <bob@example.test>: Recipient address rejected: User unknown");
            refusal.close = true;
            return refusal;
        }
        return peer.standard_answer(command);
    });
    serve({peer.port()});
    start({"-v"});
    EXPECT_EQ(ask(1, "bob@example.test"), "1 ROUTED " + route("bob", "example.test", peer.port()));
    const auto log = app().log_of(1);
    ASSERT_TRUE(contains(log, "SMTP > RSET")) << ::testing::PrintToString(log);
    EXPECT_TRUE(cache().empty());
}

// 421 says the server is closing the session, whether it closes at once or not: nothing
// more is sent on that session, and the next check opens another.
TEST_F(Dialogue, AfterA421NothingMoreIsSaidOnTheSession) {
    std::mutex mutex;
    std::map<unsigned, std::vector<std::string>> by_connection;
    SmtpPeer peer;  // after what its responder uses: ends first
    peer.set_responder([&](const std::string& command, unsigned connection) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            by_connection[connection].push_back(command);
        }
        if (command == "RCPT TO: <bob@example.test>") return say("421 4.3.2 primary.test Service shutting down");
        return peer.standard_answer(command);
    });
    serve({peer.port()});
    start();
    EXPECT_EQ(ask(1, "bob@example.test"), "1 ROUTED " + route("bob", "example.test", peer.port()));
    EXPECT_EQ(ask(2, "alice@example.test"), known(2, peer.port()));
    EXPECT_EQ(cache(), std::vector<std::string>{"alice@example.test|0|168"});
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(by_connection[1], (std::vector<std::string>{"HELO backup.test", "NOOP", "MAIL FROM: <>",
                                                          "RCPT TO: <bob@example.test>"}));
    EXPECT_EQ(by_connection[2].size(), 5u);
}

// A primary that refuses the 11th command of a session that moves no mail (HELO, NOOP,
// RSET) and closes it, as Exim does by default. Kept sessions stay within that budget:
// every check gets its verdict.
TEST_F(Dialogue, KeptSessionsStayWithinThePrimarysCommandBudget) {
    constexpr unsigned checks = 100;
    constexpr unsigned nonmail_limit = 10;
    std::set<std::string> known;
    for (unsigned i = 0; i < checks; i += 2) known.insert("u" + std::to_string(i) + "@example.test");
    std::mutex mutex;
    std::map<unsigned, unsigned> nonmail;  // per connection
    SmtpPeer peer(known);                  // after what its responder uses: ends first
    peer.set_responder([&](const std::string& command, unsigned connection) {
        const std::string word = command.substr(0, 4);
        if (word == "HELO" || word == "NOOP" || word == "RSET") {
            std::lock_guard<std::mutex> guard(mutex);
            if (++nonmail[connection] > nonmail_limit) {
                PeerAnswer refusal = say("554 Too many nonmail commands");
                refusal.close = true;
                return refusal;
            }
        }
        return peer.standard_answer(command);
    });
    serve({peer.port()});
    start();
    std::vector<std::string> expected_rows;
    for (unsigned i = 0; i < checks; ++i) {
        const std::string user = "u" + std::to_string(i);
        const bool exists = i % 2 == 0;
        const unsigned seq = i + 1;
        EXPECT_EQ(ask(seq, user + "@example.test"),
                  exists ? std::to_string(seq) + " ROUTED " + route(user, "example.test", peer.port())
                         : unknown(seq));
        expected_rows.push_back(user + "@example.test|" + (exists ? "0|168" : "1|24"));
    }
    std::sort(expected_rows.begin(), expected_rows.end());
    EXPECT_EQ(cache(), expected_rows);
    // Each session carried several checks and said goodbye.
    EXPECT_EQ(peer.connections(), checks / 4);
    EXPECT_EQ(count(peer.commands(), "QUIT"), checks / 4);
    EXPECT_EQ(count(peer.commands(), "HELO backup.test"), checks / 4);
}

// A primary that tarpits, as Courier does: each refusal of a session is answered later than
// the one before (here 0.4 s, 0.8 s, 1.6 s, in a build whose reply limit is 1 s). Sessions
// say QUIT after their second refusal, so the tarpit starts again on the next one and
// every unknown address gets its verdict.
TEST_F(Dialogue, ATarpitThatGrowsWithEveryRefusalStaysUnderTheReplyLimit) {
    constexpr unsigned unknown_addresses = 8;
    constexpr auto first_step = std::chrono::milliseconds(200);
    std::mutex mutex;
    std::map<unsigned, unsigned> refusals;   // per connection
    SmtpPeer peer(std::set<std::string>{});  // after what its responder uses: ends first
    peer.set_responder([&](const std::string& command, unsigned connection) {
        if (command.rfind("RCPT", 0) == 0) {
            unsigned n = 0;
            {
                std::lock_guard<std::mutex> guard(mutex);
                n = ++refusals[connection];
            }
            std::this_thread::sleep_for(first_step * (1u << n));
        }
        return peer.standard_answer(command);
    });
    serve({peer.port()});
    start({}, MERVALE_SHORT_LIMITS_PROGRAM);
    std::vector<std::string> expected_rows;
    for (unsigned seq = 1; seq <= unknown_addresses; ++seq) {
        const std::string user = "u" + std::to_string(seq);
        EXPECT_EQ(ask(seq, user + "@example.test"), unknown(seq));
        expected_rows.push_back(user + "@example.test|1|24");
    }
    EXPECT_EQ(cache(), expected_rows);
    EXPECT_EQ(peer.connections(), unknown_addresses / 2);
    EXPECT_EQ(count(peer.commands(), "QUIT"), unknown_addresses / 2);
}

// A backup serves many domains, most often on few primaries. Checked in turn, the domains of one
// primary share one session, as a connection cache reuses a session by its endpoint: each check
// borrows the session the check before left idle, until it has carried its limits (here, a
// known address and an unknown one a domain: a session says QUIT after its second refusal, two
// domains on). Each primary (one address and port) has its own, and a domain alone on its
// primary keeps its session.
TEST_F(Dialogue, DomainsOfOnePrimaryCheckedInTurnShareItsSession) {
    constexpr unsigned shared_domains = 10;
    constexpr unsigned primaries = 2;
    std::set<std::string> known = {"alice@lone.test"};
    for (unsigned i = 0; i < shared_domains; ++i) known.insert("alice@d" + std::to_string(i) + ".test");
    SmtpPeer shared(known, 0, primaries), lone(known);
    db().add_server("lone.test", "127.0.0.1", lone.port(), 1);
    for (unsigned i = 0; i < shared_domains; ++i)
        db().add_server("d" + std::to_string(i) + ".test", "127.0.0.1", shared.port(i % primaries), 1);
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@lone.test"), "1 ROUTED " + route("alice", "lone.test", lone.port()));
    std::vector<std::string> expected_rows = {"alice@lone.test|0|168"};
    unsigned seq = 1;
    for (unsigned i = 0; i < shared_domains; ++i) {
        const std::string domain = "d" + std::to_string(i) + ".test";
        const unsigned port = shared.port(i % primaries);
        ++seq;
        EXPECT_EQ(ask(seq, "alice@" + domain), std::to_string(seq) + " ROUTED " + route("alice", domain, port));
        ++seq;
        EXPECT_EQ(ask(seq, "bob@" + domain), unknown(seq));
        expected_rows.push_back("alice@" + domain + "|0|168");
        expected_rows.push_back("bob@" + domain + "|1|24");
        EXPECT_LE(shared.open_connections(), 2 * primaries) << domain;
    }
    std::sort(expected_rows.begin(), expected_rows.end());
    EXPECT_EQ(cache(), expected_rows);
    constexpr unsigned sessions_each = (shared_domains / primaries + 1) / 2;  // two domains a session
    EXPECT_EQ(shared.connections(), sessions_each * primaries);
    EXPECT_EQ(shared.peak_open_connections(), primaries);
    EXPECT_EQ(shared.open_connections(), primaries);
    EXPECT_EQ(count(shared.commands(), "QUIT"), (sessions_each - 1) * primaries);
    EXPECT_EQ(lone.open_connections(), 1u);
    EXPECT_FALSE(contains(lone.commands(), "QUIT"));
}

// All the domains of one primary asked at once: each request in flight has a session of its
// own, yet once the last reply is out at most 2 of them are still open, and every request
// got its one right answer. A domain asked again and again afterwards uses those 2.
TEST_F(Dialogue, ABurstOfDomainsOnOnePrimaryLeavesAtMostTwoSessionsOpen) {
    constexpr unsigned domains = 12;
    std::set<std::string> known;
    for (unsigned i = 0; i <= domains; ++i) known.insert("alice@d" + std::to_string(i) + ".test");
    const std::string again = "d" + std::to_string(domains) + ".test";  // asked 4 times after the burst
    for (unsigned i = 1; i <= 4; ++i) known.insert("u" + std::to_string(i) + "@" + again);
    SmtpPeer primary(known);
    // Slow enough an answer to RCPT that every check of the burst is in flight at once.
    primary.set_responder([&primary](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return primary.standard_answer(command);
    });
    for (unsigned i = 0; i <= domains; ++i)
        db().add_server("d" + std::to_string(i) + ".test", "127.0.0.1", primary.port(), 1);
    close_db();
    start();
    auto user_of = [](unsigned i) { return std::string(i % 2 ? "bob" : "alice"); };
    for (unsigned i = 0; i < domains; ++i)
        app().send(std::to_string(i + 1) + " NEW " + user_of(i) + "@d" + std::to_string(i) + ".test");
    for (unsigned i = 0; i < domains; ++i) {
        const std::string seq = std::to_string(i + 1), domain = "d" + std::to_string(i) + ".test";
        EXPECT_EQ(app().reply(seq + " ", 15000), i % 2 ? seq + " ERROR Username not found"
                                                       : seq + " ROUTED " + route("alice", domain, primary.port()));
        EXPECT_TRUE(app().wait_line("* [" + seq + "] Thread processing done"));
    }
    EXPECT_EQ(primary.connections(), domains);
    EXPECT_LE(primary.open_connections(), 2u);
    EXPECT_EQ(count(primary.commands(), "QUIT"), primary.connections() - primary.open_connections());

    // Known addresses, on the sessions the burst left idle: the first says QUIT after its fourth
    // check, and the next is borrowed.
    const unsigned before = primary.connections();
    for (unsigned i = 1; i <= 4; ++i) {
        const unsigned seq = domains + i;
        const std::string user = "u" + std::to_string(i);
        EXPECT_EQ(ask(seq, user + "@" + again),
                  std::to_string(seq) + " ROUTED " + route(user, again, primary.port()));
        EXPECT_LE(primary.open_connections(), 2u);
    }
    EXPECT_EQ(primary.connections(), before);
    // Every request was answered once.
    for (unsigned seq = 1; seq <= domains + 4; ++seq) {
        const std::string head = std::to_string(seq) + " ";
        EXPECT_EQ(std::count_if(app().lines().begin(), app().lines().end(),
                                [&head](const std::string& line) { return line.rfind(head, 0) == 0; }),
                  1)
            << seq;
    }
    EXPECT_EQ(cache().size(), domains + 4);
}

// The administrator moves a domain to another primary while a session to the first is
// kept: the next request goes to the new one, and no route names the old one.
TEST_F(Dialogue, KeptSessionFollowsTheServerList) {
    SmtpPeer old_primary({"alice@example.test", "carol@example.test"});
    SmtpPeer new_primary({"alice@example.test", "carol@example.test"});
    serve({old_primary.port()});
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, old_primary.port()));
    // The old primary no longer knows anybody; the domain now lives on the new one.
    old_primary.set_responder([&old_primary](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) return say("550 5.1.1 User unknown");
        return old_primary.standard_answer(command);
    });
    const std::size_t old_traffic = old_primary.commands().size();
    serve({new_primary.port()});
    EXPECT_EQ(ask(2, "alice@example.test"), known(2, new_primary.port()));  // cached: the route moves
    EXPECT_EQ(ask(3, "carol@example.test"), "3 ROUTED " + route("carol", "example.test", new_primary.port()));
    EXPECT_EQ(ask(4, "bob@example.test"), unknown(4));
    EXPECT_EQ(old_primary.commands().size(), old_traffic);
    for (int i = 0; i < 200 && old_primary.open_connections() > 0; ++i) usleep(10000);
    EXPECT_EQ(old_primary.open_connections(), 0u);
    EXPECT_EQ(new_primary.connections(), 1u);
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@example.test|0|168", "bob@example.test|1|24",
                                                 "carol@example.test|0|168"}));
}

TEST_F(Dialogue, RefusedSenderSaysNothingAboutTheAddress) {
    SmtpPeer peer;
    peer.set_responder([&peer](const std::string& command, unsigned) {
        if (command.rfind("MAIL", 0) == 0) return say("503 5.5.1 Error: nested MAIL command");
        return peer.standard_answer(command);
    });
    serve({peer.port()});
    start();
    EXPECT_EQ(ask(1, "bob@example.test"), "1 ROUTED " + route("bob", "example.test", peer.port()));
    EXPECT_TRUE(
        contains(app().log_of(1), "Server 127.0.0.1 (127.0.0.1) refused MAIL FROM with 503, address not verified"));
    EXPECT_FALSE(contains(peer.commands(), "RCPT TO: <bob@example.test>"));
    EXPECT_TRUE(cache().empty());
}

TEST_F(Dialogue, RefusedGreetingOrHeloMovesOnToTheNextServer) {
    SmtpPeer refuses_greeting, refuses_helo, good;
    refuses_greeting.set_greeting([](unsigned) { return say("554 5.3.2 No service"); });
    refuses_helo.set_responder([&refuses_helo](const std::string& command, unsigned) {
        if (command.rfind("HELO", 0) == 0) return say("501 5.5.2 Syntax: HELO hostname");
        return refuses_helo.standard_answer(command);
    });
    serve({refuses_greeting.port(), refuses_helo.port(), good.port()});
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, good.port()));
    const auto log = app().log_of(1);
    EXPECT_TRUE(contains(log, "Received wrong SMTP prompt from server 127.0.0.1 (127.0.0.1)"));
    EXPECT_TRUE(contains(log, "Error sending HELO to server 127.0.0.1 (127.0.0.1)"));
    EXPECT_EQ(refuses_greeting.commands(), std::vector<std::string>{});
}

// A primary that takes one session at a time, whoever the client (a cap per client): the session
// the check of one domain left idle serves the next domain's check, at no cost to the primary, as
// a connection cache reuses a session by its endpoint. One that greets every session with 421
// while the helper holds nothing there cannot be asked: the address is routed unverified, as ever.
TEST_F(Dialogue, ASessionLeftIdleServesTheNextDomainOfItsPrimary) {
    CappedPeer full({1}, {"alice@example.test", "alice@other.test"});
    SmtpPeer never;
    never.set_greeting([](unsigned) { return say("421 4.3.2 Too many concurrent SMTP connections"); });
    db().add_server("example.test", "127.0.0.1", full.port(), 1);
    db().add_server("other.test", "127.0.0.1", full.port(), 1);
    db().add_server("never.test", "127.0.0.1", never.port(), 1);
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, full.port()));
    EXPECT_EQ(ask(2, "alice@other.test"), "2 ROUTED " + route("alice", "other.test", full.port()));
    EXPECT_EQ(ask(3, "bob@never.test"), "3 ROUTED " + route("bob", "never.test", never.port()));
    EXPECT_TRUE(contains(app().log_of(3), "Unable to find a valid connection for domain never.test"));
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@example.test|0|168", "alice@other.test|0|168"}));
    EXPECT_EQ(full.smtp().connections(), 1u);
    EXPECT_EQ(full.refused(), 0u);
}

// A request answered from the cache opens or borrows its domain's session only for the next
// check: at a primary with no room for one more, whose one session is busy with another domain's
// check, it neither waits for that session nor connects again, and answers at once.
TEST_F(Dialogue, ARequestAnsweredFromTheCacheWaitsForNoRoom) {
    CappedPeer full({1}, {}, [&full](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) std::this_thread::sleep_for(std::chrono::seconds(3));
        return full.smtp().standard_answer(command);
    });
    db().add_server("example.test", "127.0.0.1", full.port(), 1);
    db().add_server("other.test", "127.0.0.1", full.port(), 1);
    db().exec("INSERT INTO account_cache VALUES('alice@other.test', 0, datetime('now', '1 hours'))");
    start();
    app().send("1 NEW bob@example.test");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!contains(full.smtp().commands(), "RCPT TO: <bob@example.test>") &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(2, "alice@other.test"), "2 ROUTED " + route("alice", "other.test", full.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    EXPECT_EQ(app().reply("1 ", 5000), unknown(1));
    EXPECT_LE(full.refused(), 1u);
}

// Its connections may all be taken by the helper's own checks, a tarpit holding their answers: a
// 421 greeting while a session of the helper's waits for its answer is no sign of a primary that
// cannot be asked. The check waits for that session to come free, and is made on it.
TEST_F(Dialogue, AGreetingRefusedWhileAChecksAnswerIsAwaitedWaitsForThatSession) {
    CappedPeer full({1}, {"alice@other.test"}, [&full](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        return full.smtp().standard_answer(command);
    });
    db().add_server("example.test", "127.0.0.1", full.port(), 1);
    db().add_server("other.test", "127.0.0.1", full.port(), 1);
    start();
    app().send("1 NEW bob@example.test");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!contains(full.smtp().commands(), "RCPT TO: <bob@example.test>") &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ask(2, "alice@other.test", 10000), "2 ROUTED " + route("alice", "other.test", full.port()))
        << ::testing::PrintToString(app().log_of(2));
    EXPECT_EQ(app().reply("1 ", 5000), unknown(1));
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@other.test|0|168", "bob@example.test|1|24"}));
    EXPECT_EQ(full.smtp().connections(), 2u);
    EXPECT_EQ(full.refused(), 1u);
}

// A primary that takes one session at a time, asked by ten domains at the same moment: the
// checks it turns away wait in line for the helper's one session there and are all made on it in
// turn (a session carries four checks at most, and a new one takes its place). Once the primary
// has shown its room, the next such burst costs it no connection refused.
TEST_F(Dialogue, APrimaryTakingOneSessionGivesTenDomainsAskedAtOnceEveryVerdict) {
    constexpr unsigned domains = 10;
    const std::vector<std::string> names = numbered_domains("d", domains);
    std::set<std::string> known;
    for (const std::string& domain : names)
        for (const char* user : {"alice@", "alicef@", "alices@"}) known.insert(user + domain);
    CappedPeer one({1}, known);
    for (const std::string& domain : names) db().add_server(domain, "127.0.0.1", one.port(), 1);
    close_db();
    start();
    // The helper holds a session there when the burst comes.
    EXPECT_EQ(ask(1, "alice@" + names.front()), "1 ROUTED " + route("alice", names.front(), one.port()));
    unsigned seq = 1;
    std::vector<std::string> expected_rows = {"alice@" + names.front() + "|0|168"};
    for (const char* round : {"first burst", "second burst"}) {
        SCOPED_TRACE(round);
        const unsigned first = seq + 1, refused_before = one.refused();
        for (unsigned i = 0; i < domains; ++i)
            app().send(std::to_string(++seq) + " NEW " + std::string(i % 2 ? "alice" : "bob") + round[0] + "@" +
                       names[i]);
        for (unsigned i = 0; i < domains; ++i) {
            const std::string number = std::to_string(first + i);
            const std::string user = std::string(i % 2 ? "alice" : "bob") + round[0];
            const std::string reply = app().reply(number + " ", 15000);
            EXPECT_EQ(reply, i % 2 ? number + " ROUTED " + route(user, names[i], one.port())
                                   : number + " ERROR Username not found")
                << ::testing::PrintToString(app().log_of(first + i));
            expected_rows.push_back(user + "@" + names[i] + (i % 2 ? "|0|168" : "|1|24"));
        }
        if (std::string(round) == "second burst") {
            EXPECT_EQ(one.refused(), refused_before);
        }
    }
    std::sort(expected_rows.begin(), expected_rows.end());
    EXPECT_EQ(cache(), expected_rows);
}

// A busy session that does not come free within the wait (a tarpit holding its answer): the
// check turned away at the primary is refused to retry, never routed unchecked. Here, the
// program's limits a tenth as long, the wait is 1 s and the reply limit 3 s.
TEST_F(Dialogue, ABusySessionThatNeverComesFreeWithinTheWaitLeavesTheCheckRefusedToRetry) {
    CappedPeer full({1}, {"alice@other.test"}, [&full](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        return full.smtp().standard_answer(command);
    });
    db().add_server("example.test", "127.0.0.1", full.port(), 1);
    db().add_server("other.test", "127.0.0.1", full.port(), 1);
    start({}, MERVALE_SILENCE_LIMITS_PROGRAM);
    app().send("1 NEW bob@example.test");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!contains(full.smtp().commands(), "RCPT TO: <bob@example.test>") &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(
        ask(2, "alice@other.test"),
        "2 FAILURE \"Server 127.0.0.1 (127.0.0.1) is refusing more connections, try again in a few seconds.\"")
        << ::testing::PrintToString(app().log_of(2));
    EXPECT_EQ(app().reply("1 ", 5000), unknown(1));
    EXPECT_EQ(cache(), std::vector<std::string>{"bob@example.test|1|24"});
    EXPECT_EQ(full.refused(), 1u);
}

// A primary that greets every session with 421 (shutting down, or over its load limit) cannot be
// asked: the check refused first waits for the greeting of the other, still awaited, and that is
// refused too; the helper holds nothing there. Both requests, sent at once, fail open.
TEST_F(Dialogue, A421ToEverySessionIsNoWantOfRoomWhileOthersAreGreeted) {
    SmtpPeer closing;
    closing.set_greeting([](unsigned connection) {
        // The first greeted while the second still waits for its greeting.
        std::this_thread::sleep_for(std::chrono::milliseconds(connection == 1 ? 100 : 600));
        return say("421 4.3.2 Service shutting down");
    });
    db().add_server("example.test", "127.0.0.1", closing.port(), 1);
    db().add_server("other.test", "127.0.0.1", closing.port(), 1);
    start();
    app().send("1 NEW alice@example.test\n2 NEW alice@other.test");
    EXPECT_EQ(app().reply("1 ", 5000), "1 ROUTED " + route("alice", "example.test", closing.port()))
        << ::testing::PrintToString(app().log_of(1));
    EXPECT_EQ(app().reply("2 ", 5000), "2 ROUTED " + route("alice", "other.test", closing.port()));
    EXPECT_TRUE(cache().empty());
}

// A primary that takes one session at a time holds the greeting of the helper's first one back
// (a connect ACL's delay, postscreen's) and greets the next one with 421 meanwhile: the second
// check waits for the first one's greeting, which shows a primary that answers and has no room,
// then for that session to come free, and is made on it, never routed unchecked.
TEST_F(Dialogue, AGreetingRefusedWhileTheHelpersOwnSessionAwaitsItsGreetingWaitsForThatSession) {
    SmtpPeer one_at_a_time;
    one_at_a_time.set_greeting([](unsigned connection) {
        if (connection != 1) return say("421 4.3.2 Too many concurrent SMTP connections");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return say("220 primary.test ESMTP");
    });
    db().add_server("example.test", "127.0.0.1", one_at_a_time.port(), 1);
    db().add_server("other.test", "127.0.0.1", one_at_a_time.port(), 1);
    start();
    app().send("1 NEW alice@example.test");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (one_at_a_time.connections() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ask(2, "bob@other.test"), unknown(2)) << ::testing::PrintToString(app().log_of(2));
    EXPECT_EQ(app().reply("1 ", 5000), known(1, one_at_a_time.port()));
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@example.test|0|168", "bob@other.test|1|24"}));
    EXPECT_EQ(one_at_a_time.connections(), 2u);
}

// A primary that takes one session at a time counts the helper's last one a moment after it said
// goodbye (Exim until it has reaped the process that served it, Postfix until its smtpd has told
// anvil): the check that connects right after it, greeted 421 for it, connects again once the
// primary has counted it gone, and gets its verdict, never routed unchecked.
TEST_F(Dialogue, ACheckRefusedForASessionJustClosedConnectsAgain) {
    using clock_type = std::chrono::steady_clock;
    constexpr auto counted_after_quit = std::chrono::milliseconds(500);
    SmtpPeer lagging;
    std::mutex mutex;
    std::optional<clock_type::time_point> quit_at;  // guarded by mutex
    lagging.set_greeting([&](unsigned) {
        std::lock_guard<std::mutex> guard(mutex);
        const bool counted = quit_at && clock_type::now() < *quit_at + counted_after_quit;
        return lagging.open_connections() > 1 || counted ? say("421 4.3.2 Too many concurrent SMTP connections")
                                                         : say("220 primary.test ESMTP");
    });
    lagging.set_responder([&](const std::string& command, unsigned) {
        if (command == "QUIT") {
            std::lock_guard<std::mutex> guard(mutex);
            quit_at = clock_type::now();
        }
        return lagging.standard_answer(command);
    });
    serve({lagging.port()});
    start();
    // The session says QUIT after its second refused recipient.
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, lagging.port()));
    EXPECT_EQ(ask(2, "bob@example.test"), unknown(2));
    EXPECT_EQ(ask(3, "carol@example.test"), unknown(3));
    EXPECT_EQ(ask(4, "dave@example.test"), unknown(4)) << ::testing::PrintToString(app().log_of(4));
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@example.test|0|168", "bob@example.test|1|24",
                                                 "carol@example.test|1|24", "dave@example.test|1|24"}));
}

// A primary that greets every session with 421, each greeting 0.2 s late, asked a new domain's
// address every 50 ms: the sessions of the checks that came later, still awaiting their greeting,
// had no part in a refusal, and are not waited for: each request is routed unchecked within a
// second or two, however long the stream lasts.
TEST_F(Dialogue, AStreamOfChecksAtAPrimaryRefusingEverySessionFailsOpenWithinASecondOrTwo) {
    using clock_type = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds length(4000), every(50);
    constexpr auto within = std::chrono::seconds(2);
    SmtpPeer closing;
    closing.set_greeting([](unsigned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return say("421 4.3.2 Service shutting down");
    });
    const std::vector<std::string> domains = numbered_domains("r", static_cast<unsigned>(length / every));
    for (const std::string& domain : domains) db().add_server(domain, "127.0.0.1", closing.port(), 1);
    close_db();
    start();
    SteadyTraffic traffic(
        app(), {{domains, every, [](unsigned, unsigned seq) { return "bob" + std::to_string(seq); }}}, length);
    const std::vector<SteadyTraffic::request> requests = traffic.finish(clock_type::now() + length + 10 * within);
    ASSERT_EQ(requests.size(), domains.size());
    for (const SteadyTraffic::request& r : requests) {
        EXPECT_EQ(r.reply, std::to_string(r.seq) + " ROUTED " + route(r.user, r.domain, closing.port()))
            << ::testing::PrintToString(app().log_of(r.seq));
        EXPECT_LT(r.waited(), within) << r.address();
    }
    EXPECT_TRUE(cache().empty());
}

// A request behind its domain's check while that check stood still at the domain's first
// server, gone, is refused to retry when its wait runs out while the check waits for RCPT's
// answer at the second server, late on purpose: never routed unchecked for the first server's
// silence. Here every limit is a tenth as long: the connect limit and the wait for the domain
// 1 s.
TEST_F(Dialogue, ARequestBehindACheckGoneOnToASlowSecondServerIsRefusedToRetry) {
    const test_support::DroppingListener gone;
    SmtpPeer slow;
    slow.set_responder([&slow](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) std::this_thread::sleep_for(std::chrono::seconds(2));
        return slow.standard_answer(command);
    });
    serve({gone.port(), slow.port()});
    start({}, MERVALE_SILENCE_LIMITS_PROGRAM);
    app().send("1 NEW alice@example.test");
    // While the check stands still at the first server's connect; the wait runs out while the
    // check waits at the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app().send("2 NEW bob@example.test");
    const std::string second = app().reply("2 ", 5000);
    EXPECT_EQ(second.find(" ROUTED "), std::string::npos) << second << ::testing::PrintToString(app().log_of(2));
    EXPECT_EQ(app().reply("1 ", 5000), known(1, slow.port()));
}

// A session of the helper's standing idle holds the primary's last connection (its cap per
// client): the next check, of another domain of that primary, is made on it, however long ago the
// primary last answered a check (here longer than the silence limit, a tenth of the real one),
// and costs the primary no connection refused.
TEST_F(Dialogue, AnIdleSessionServesTheCheckOfAnotherDomainHoweverLongAgo) {
    CappedPeer full({1}, {"alice@example.test"});
    db().add_server("example.test", "127.0.0.1", full.port(), 1);
    db().add_server("other.test", "127.0.0.1", full.port(), 1);
    start({}, MERVALE_SILENCE_LIMITS_PROGRAM);
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, full.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ask(2, "bob@other.test"), unknown(2)) << ::testing::PrintToString(app().log_of(2));
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@example.test|0|168", "bob@other.test|1|24"}));
    EXPECT_EQ(full.smtp().connections(), 1u);
    EXPECT_EQ(count(full.smtp().commands(), "QUIT"), 0u);
    EXPECT_EQ(full.refused(), 0u);
}

TEST_F(Dialogue, MalformedOrDroppedDialogueFailsOpenAndCachesNothing) {
    struct Case {
        const char* name;
        PeerAnswer rcpt;
    };
    PeerAnswer dropped;
    dropped.close = true;
    const std::vector<Case> cases = {
        {"no code", say("hello there")},
        {"short code", say("25")},
        {"code of another continuation", say("250-first\r\n550 second")},
        {"dropped", dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SmtpPeer peer;
        peer.set_responder([&](const std::string& command, unsigned) {
            if (command.rfind("RCPT", 0) == 0) return c.rcpt;
            return peer.standard_answer(command);
        });
        serve({peer.port()});
        start();
        EXPECT_EQ(ask(1, "bob@example.test"), "1 ROUTED " + route("bob", "example.test", peer.port()));
        EXPECT_TRUE(contains(app().log_of(1), "Error during communication with server 127.0.0.1 (127.0.0.1)"));
        EXPECT_TRUE(cache().empty());
        // The broken session is not used again: the next check opens a new one.
        EXPECT_EQ(ask(2, "bob@example.test"), "2 ROUTED " + route("bob", "example.test", peer.port()));
        EXPECT_EQ(peer.connections(), 2u);
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(Dialogue, KeptConnectionClosedByThePeerIsReplaced) {
    SmtpPeer peer;
    serve({peer.port()});
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, peer.port()));
    peer.drop_connections();
    for (int i = 0; i < 200 && peer.open_connections() > 0; ++i) usleep(10000);
    EXPECT_EQ(ask(2, "bob@example.test"), unknown(2));
    EXPECT_EQ(peer.connections(), 2u);
    EXPECT_FALSE(contains(app().log_of(2), "Unable to find a valid connection for domain example.test"));
}

TEST_F(Dialogue, FailoverGoesOnInListOrderAndWrapsAround) {
    const auto first_dead = dead_port();
    const unsigned first_port = first_dead.port();
    auto second = std::make_unique<SmtpPeer>();
    auto third = std::make_unique<SmtpPeer>();
    serve({first_port, second->port(), third->port()});
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, second->port()));
    EXPECT_EQ(ask(2, "bob@example.test"), unknown(2));
    const unsigned third_port = third->port();
    second.reset();  // the current server goes away: the next one takes over
    EXPECT_EQ(ask(3, "carol@example.test"), unknown(3));
    EXPECT_EQ(ask(4, "alice@example.test [MAIL]"), known(4, third_port));
    auto first = std::make_unique<SmtpPeer>(std::set<std::string>{"alice@example.test"}, first_port);
    third.reset();  // after the last server the list starts again at the first
    EXPECT_EQ(ask(5, "dave@example.test"), unknown(5));
    db().exec("DELETE FROM account_cache");
    close_db();
    EXPECT_EQ(ask(6, "alice@example.test"), known(6, first_port));
    EXPECT_EQ(first->connections(), 1u);
}

TEST_F(Dialogue, CurrentServerGoneFromTheListStartsAgainAtTheFirst) {
    const auto first_dead = dead_port();
    const unsigned first_port = first_dead.port();
    SmtpPeer second, third;
    serve({first_port, second.port(), third.port()});
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, second.port()));
    // The current server leaves the list and its kept connection: the next check starts
    // at the head of the list, not after the place the current server had.
    SmtpPeer first({"alice@example.test"}, static_cast<std::uint16_t>(first_port));
    db().exec("DELETE FROM domain_ips WHERE port = " + std::to_string(second.port()));
    db().exec("DELETE FROM account_cache");
    close_db();
    second.drop_connections();
    for (int i = 0; i < 200 && second.open_connections() > 0; ++i) usleep(10000);
    EXPECT_EQ(ask(2, "alice@example.test"), known(2, first_port));
    EXPECT_EQ(third.connections(), 0u);
    EXPECT_EQ(ask(3, "bob@example.test"), unknown(3));
    EXPECT_EQ(first.connections(), 1u);
}

TEST_F(Dialogue, ServerThatFailsEveryProbeIsTriedOncePerRequest) {
    SmtpPeer peer;
    peer.set_responder([&peer](const std::string& command, unsigned) {
        if (command == "NOOP") return say("500 5.5.2 No");
        return peer.standard_answer(command);
    });
    serve({peer.port()});
    start();
    EXPECT_EQ(ask(1, "bob@example.test"), "1 ROUTED " + route("bob", "example.test", peer.port()));
    EXPECT_TRUE(contains(app().log_of(1), "Unable to find a valid connection for domain example.test"));
    EXPECT_EQ(count(peer.commands(), "NOOP"), 1u);
    EXPECT_EQ(peer.connections(), 1u);
}

// A primary that accepts and then says nothing holds up only its own domain, and only for
// the program's time limits (shortened in this build).
TEST_F(Dialogue, SilentServerFailsOpenWithinTheTimeLimitWhileOthersAreServed) {
    SmtpPeer silent, talking;
    silent.set_greeting([](unsigned) { return nothing(); });
    talking.set_responder([&](const std::string& command, unsigned) {
        if (command.rfind("RCPT TO: <slow", 0) == 0) return nothing();
        return talking.standard_answer(command);
    });
    db().add_server("quiet.test", "127.0.0.1", silent.port(), 1);
    db().add_server("example.test", "127.0.0.1", talking.port(), 1);
    close_db();
    start({}, MERVALE_SHORT_LIMITS_PROGRAM);

    const auto begin = std::chrono::steady_clock::now();
    app().send("1 NEW bob@quiet.test");
    EXPECT_EQ(ask(2, "alice@example.test"), known(2, talking.port()));
    EXPECT_EQ(app().reply("1 "), "1 ROUTED " + route("bob", "quiet.test", silent.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    // The other domain was served while the silent one waited.
    EXPECT_LT(app().position(known(2, talking.port())),
              app().position("1 ROUTED " + route("bob", "quiet.test", silent.port())));
    EXPECT_TRUE(contains(app().log_of(1), "Unable to connect to server 127.0.0.1 (127.0.0.1)"));
    EXPECT_TRUE(contains(app().log_of(1), "Unable to find a valid connection for domain quiet.test"));

    EXPECT_EQ(ask(3, "slow@example.test"), "3 ROUTED " + route("slow", "example.test", talking.port()));
    EXPECT_TRUE(contains(app().log_of(3), "Error during communication with server 127.0.0.1 (127.0.0.1)"));
    EXPECT_TRUE(cache().size() == 1u);  // alice only
}

// A primary that accepts a check and then never answers RCPT holds its domain's lock for
// the whole reply limit. The requests queued behind it give up waiting for the lock (in
// this build after 300 ms, as the program gives up after 10 s, well before its 30 s
// reply limit), so they never fill the helper's queue of 50. The check in front is still young,
// its primary not known to answer nothing: they are refused for the mail server to ask again,
// never routed unverified. Those beyond what the domain's queue takes are not let wait at all.
TEST_F(Dialogue, RequestsQueuedBehindAStuckCheckGiveUpAndTheQueueStaysOpen) {
    constexpr unsigned queued = 50;
    SmtpPeer stuck(std::set<std::string>{}), healthy;
    stuck.set_responder([&stuck](const std::string& command, unsigned) {
        // Slow, within the reply limit, then silent: the check takes 2.3 s at least.
        if (command == "NOOP") std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (command.rfind("MAIL", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(800));
        if (command.rfind("RCPT", 0) == 0) return nothing();
        return stuck.standard_answer(command);
    });
    db().add_server("stuck.test", "127.0.0.1", stuck.port(), 1);
    db().add_server("example.test", "127.0.0.1", healthy.port(), 1);
    close_db();
    start({}, MERVALE_SHORT_LIMITS_PROGRAM);

    const auto begin = std::chrono::steady_clock::now();
    for (unsigned seq = 1; seq <= queued; ++seq)
        app().send(std::to_string(seq) + " NEW u" + std::to_string(seq) + "@stuck.test");
    // All but the one holding the check are answered once their wait is over, while the
    // stuck check still runs.
    const auto stuck_check_ends = begin + std::chrono::milliseconds(2300);
    for (unsigned answered = 0; answered < queued - 1; ++answered)
        ASSERT_NE(app().reply("", test_support::milliseconds_left(stuck_check_ends)), "")
            << answered << " answered";
    const auto queue_answered = std::chrono::steady_clock::now() - begin;
    // The queue has room again: a request for another domain is served at once.
    EXPECT_EQ(ask(queued + 1, "alice@example.test", 1000), known(queued + 1, healthy.port()));
    const std::string last = app().reply("", 4000);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_LT(app().position(known(queued + 1, healthy.port())), app().position(last));

    std::size_t refused = 0;
    for (unsigned seq = 1; seq <= queued; ++seq) {
        const std::string crowded = std::to_string(seq) +
                                    " FAILURE \"Server 127.0.0.1 (127.0.0.1) is busy with other requests for the "
                                    "domain, try again in a few seconds.\"";
        refused += contains(app().lines(), crowded) ? 1 : 0;
    }
    // Each request answered once: none routed unverified.
    EXPECT_EQ(refused, queued - 1);
    // Those let wait were answered once their wait ran out, not before.
    EXPECT_GE(queue_answered, std::chrono::milliseconds(300));
    EXPECT_EQ(cache(), std::vector<std::string>{"alice@example.test|0|168"});
}

// Requests still running at QUIT open sessions after the quit hook has closed the kept
// ones (on a record they hold, or on one they create once the map is empty). Each closes
// its own before it answers.
TEST_F(Dialogue, QuitLeavesNoSessionOpenOnceTheLastReplyIsWritten) {
    constexpr unsigned domains = 40;
    SmtpPeer slow;
    slow.set_responder([&slow](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return slow.standard_answer(command);
    });
    for (unsigned i = 0; i < domains; ++i)
        db().add_server("d" + std::to_string(i) + ".test", "127.0.0.1", slow.port(), 1);
    close_db();
    start();
    for (unsigned i = 0; i < domains; ++i)
        app().send(std::to_string(i + 1) + " NEW bob@d" + std::to_string(i) + ".test");
    app().send(std::to_string(domains + 1) + " QUIT");
    for (unsigned seq = 1; seq <= domains; ++seq) {
        EXPECT_EQ(app().reply(std::to_string(seq) + " ", 15000), std::to_string(seq) + " ERROR Username not found");
    }
    EXPECT_EQ(app().reply(std::to_string(domains + 1) + " "),
              std::to_string(domains + 1) +
                  " OK \"Filter is shut down and waiting for standard output to be closed\"");
    // The peer notices a closed connection within its poll step.
    for (int i = 0; i < 100 && slow.open_connections() > 0; ++i) usleep(10000);
    EXPECT_EQ(slow.open_connections(), 0u) << "of " << slow.connections();
    EXPECT_FALSE(contains(slow.commands(), "QUIT"));
}

// QUIT while a check of one domain waits for a primary that never answers RCPT (for the
// program's full reply limit): neither QUIT's answer nor another domain's reply waits for it.
TEST_F(Dialogue, QuitAndOtherRepliesWaitForNoCheckOfAnotherDomain) {
    SmtpPeer stuck, slow;
    stuck.set_responder([&stuck](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) return nothing();
        return stuck.standard_answer(command);
    });
    slow.set_responder([&slow](const std::string& command, unsigned) {
        if (command.rfind("RCPT", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return slow.standard_answer(command);
    });
    db().add_server("stuck.test", "127.0.0.1", stuck.port(), 1);
    db().add_server("example.test", "127.0.0.1", slow.port(), 1);
    close_db();
    start();
    app().send("1 NEW bob@stuck.test");
    for (int i = 0; i < 500 && !contains(stuck.commands(), "RCPT TO: <bob@stuck.test>"); ++i) usleep(10000);
    ASSERT_TRUE(contains(stuck.commands(), "RCPT TO: <bob@stuck.test>"));

    const auto begin = std::chrono::steady_clock::now();
    app().send("2 NEW alice@example.test");
    // Request 2 is talking to its primary when QUIT comes.
    for (int i = 0; i < 500 && !contains(slow.commands(), "RCPT TO: <alice@example.test>"); ++i) usleep(10000);
    ASSERT_TRUE(contains(slow.commands(), "RCPT TO: <alice@example.test>"));
    app().send("3 QUIT");
    EXPECT_EQ(app().reply("3 ", 3000), "3 OK \"Filter is shut down and waiting for standard output to be closed\"");
    EXPECT_EQ(app().reply("2 ", 3000), known(2, slow.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    // Every session is closed: the finished one at once, the stuck one when its check ends.
    for (int i = 0; i < 200 && slow.open_connections() > 0; ++i) usleep(10000);
    EXPECT_EQ(slow.open_connections(), 0u);
    stuck.drop_connections();
    EXPECT_EQ(app().reply("1 ", 5000), "1 ROUTED " + route("bob", "stuck.test", stuck.port()));
    for (int i = 0; i < 200 && stuck.open_connections() > 0; ++i) usleep(10000);
    EXPECT_EQ(stuck.open_connections(), 0u);
    EXPECT_EQ(finish(), 0);
}

// A listener whose accept queue is full drops new connection requests: connecting to it
// hangs until the program's connect time limit, and the next server is tried.
TEST_F(Dialogue, ConnectThatHangsIsGivenUpAfterTheTimeLimit) {
    const test_support::DroppingListener full;
    SmtpPeer good;
    serve({full.port(), good.port()});
    start({}, MERVALE_SHORT_LIMITS_PROGRAM);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, good.port()));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(Dialogue, EndOfInputWaitsForRequestsStillRunning) {
    SmtpPeer silent;
    silent.set_greeting([](unsigned) { return nothing(); });
    serve({silent.port()});
    start({}, MERVALE_SHORT_LIMITS_PROGRAM);
    app().send("1 NEW bob@example.test");
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(contains(app().lines(), "1 ROUTED " + route("bob", "example.test", silent.port())));
    EXPECT_TRUE(contains(app().lines(), "* [1] Thread processing done"));
}

TEST_F(Dialogue, ControlBytesFromThePeerAreMadeHarmlessInTheLog) {
    SmtpPeer peer;
    peer.set_greeting([](unsigned) { return say("220 evil\x1b[2J\x07 server\rfake"); });
    serve({peer.port()});
    start({"-v"});
    EXPECT_EQ(ask(1, "alice@example.test"), known(1, peer.port()));
    EXPECT_TRUE(contains(app().log_of(1), "SMTP < 220 evil\\x1B[2J\\x07 server\\x0Dfake"));
}

}  // namespace
}  // namespace apptest
