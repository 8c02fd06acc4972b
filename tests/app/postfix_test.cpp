// End to end against a real SMTP server: Postfix from the distribution, started by the
// test on a loopback port, as the primary mail server of example.test, or of many domains
// at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "app_fixture.h"
#include "loopback.h"
#include "postfix_server.h"

namespace apptest {
namespace {

class WithPostfix : public AppFixture {
protected:
    static void SetUpTestSuite() {
        std::set<std::string> mailboxes = {"alice", "bob"};
        for (unsigned i = 0; i < many_mailboxes; ++i) mailboxes.insert("mailbox" + std::to_string(i));
        postfix = new PostfixServer("example.test", mailboxes);
    }
    static void TearDownTestSuite() {
        delete postfix;
        postfix = nullptr;
    }
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(postfix->running()) << postfix->failure();
        db().add_server("example.test", "127.0.0.1", postfix->port(), 1);
        close_db();
    }
    static constexpr unsigned many_mailboxes = 200;
    static PostfixServer* postfix;
};

PostfixServer* WithPostfix::postfix = nullptr;

TEST_F(WithPostfix, KnownAndUnknownAddressesAndTheirCacheRows) {
    start({"--verbose"});
    const std::string known_route = route("alice", "example.test", postfix->port());
    EXPECT_EQ(ask(1, "alice@example.test [MAIL]"), "1 ROUTED " + known_route);
    EXPECT_EQ(ask(2, "Nobody@Example.test [MAIL]"), "2 ERROR Username not found");
    EXPECT_EQ(ask(3, "bob@example.test"), "3 ROUTED " + route("bob", "example.test", postfix->port()));
    EXPECT_TRUE(contains(app().log_of(1), "SMTP > RCPT TO: <alice@example.test>"));
    const auto unknown_log = app().log_of(2);
    EXPECT_TRUE(std::any_of(unknown_log.begin(), unknown_log.end(), [](const std::string& line) {
        return line.rfind("SMTP < 550 5.1.1 <nobody@example.test>", 0) == 0;
    }));

    EXPECT_EQ(db().cache_rows(), (std::vector<std::string>{"alice@example.test|0|168", "bob@example.test|0|168",
                                                           "nobody@example.test|1|24"}));
    close_db();

    // Asked again: answered from the cache, no SMTP traffic at all.
    EXPECT_EQ(ask(4, "alice@example.test [MAIL]"), "4 ROUTED " + known_route);
    EXPECT_EQ(ask(5, "nobody@example.test [MAIL]"), "5 ERROR Username not found");
    for (unsigned seq : {4u, 5u})
        for (const std::string& line : app().log_of(seq)) EXPECT_NE(line.rfind("SMTP ", 0), 0u) << line;
    EXPECT_TRUE(contains(app().log_of(4), "Address found known in cache"));
    EXPECT_TRUE(contains(app().log_of(5), "Address found unknown in cache"));
    EXPECT_EQ(finish(), 0);
}

TEST_F(WithPostfix, KeptConnectionServesManyChecksAndQuitClosesIt) {
    start();
    for (unsigned seq = 1; seq <= 20; ++seq) {
        const std::string user = seq % 2 ? "alice" : "user" + std::to_string(seq);
        const std::string expected = seq % 2 ? "ROUTED " + route("alice", "example.test", postfix->port())
                                             : "ERROR Username not found";
        EXPECT_EQ(ask(seq, user + "@example.test"), std::to_string(seq) + " " + expected);
    }
    app().send("99 QUIT");
    EXPECT_EQ(app().reply("99 "), "99 OK \"Filter is shut down and waiting for standard output to be closed\"");
    EXPECT_EQ(finish(), 0);
}

// Postfix with its default limits counts every refused RCPT as an error, slows every reply
// down from the 10th and closes the session at the 20th, and counts NOOPs and RSETs beyond
// 100. Kept sessions stay under those limits: a long run of checks for one domain, one in
// three for an unknown mailbox, gets every verdict, each at once.
TEST_F(WithPostfix, LongRunsOfChecksStayWithinPostfixsSessionLimits) {
    constexpr unsigned checks = 300;
    start();
    unsigned known_user = 0;
    std::vector<std::string> expected_rows;
    for (unsigned seq = 1; seq <= checks; ++seq) {
        const bool exists = seq % 3 != 0;
        const std::string user = exists ? "mailbox" + std::to_string(known_user++) : "nobody" + std::to_string(seq);
        ASSERT_LT(known_user, many_mailboxes + 1);
        const auto begin = std::chrono::steady_clock::now();
        const std::string reply = ask(seq, user + "@example.test");
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(reply, std::to_string(seq) + (exists ? " ROUTED " + route(user, "example.test", postfix->port())
                                                       : " ERROR Username not found"));
        EXPECT_LT(took, std::chrono::seconds(1)) << user;
        expected_rows.push_back(user + "@example.test|" + (exists ? "0|168" : "1|24"));
    }
    std::sort(expected_rows.begin(), expected_rows.end());
    EXPECT_EQ(db().cache_rows(), expected_rows);
    EXPECT_EQ(finish(), 0);
}

// The program in a directory of its own, with the given Settings/Main.settings (none for
// nullptr), serving example.test from a Postfix started with restrictions.
class AgainstRestrictedPostfix {
public:
    AgainstRestrictedPostfix(const PostfixServer& postfix, const char* main_settings) {
        std::filesystem::copy_file(MERVALE_PROGRAM, dir / "mervale");
        if (main_settings != nullptr) dir.write("Settings/Main.settings", main_settings);
        {
            TestDatabase db(dir / "mervale.sqlite");
            db.create_schema();
            db.add_server("example.test", "127.0.0.1", postfix.port(), 1);
        }
        const std::string program = dir / "mervale";
        app = std::make_unique<HelperProcess>(program, program, std::vector<std::string>{"--verbose"}, dir.path());
        started = app->wait_line("* Ready to receive INTF command.", 15000);
    }
    // The reply to "<seq> NEW <address>", once the request has logged its last line.
    std::string ask(unsigned seq, const std::string& address) {
        app->send(std::to_string(seq) + " NEW " + address);
        const std::string reply = app->reply(std::to_string(seq) + " ");
        app->wait_line("* [" + std::to_string(seq) + "] Thread processing done");
        return reply;
    }
    // Ends the program; its exit status.
    int finish() {
        app->close_input();
        return app->wait_exit(15000);
    }
    std::vector<std::string> cache_rows() { return TestDatabase(dir / "mervale.sqlite").cache_rows(); }

    test_support::TempDir dir;
    std::unique_ptr<HelperProcess> app;
    bool started = false;
};

// Postfix reports client, HELO and sender restrictions at RCPT time (smtpd_delay_reject).
// Such a refusal says nothing about the mailbox: alice, who exists, is routed and nothing
// is cached, so that her mail is not bounced for a day.
TEST(PostfixRestrictions, RefusalsOfTheClientOrTheSenderAreNoVerdict) {
    struct Case {
        const char* restriction;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"smtpd_client_restrictions = check_client_access inline:{127.0.0.1=REJECT}\n", "554 5.7.1"},
        {"smtpd_sender_restrictions = check_sender_access inline:{<>=REJECT}\n", "554 5.7.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.restriction);
        PostfixServer restricted("example.test", {"alice"}, c.restriction);
        ASSERT_TRUE(restricted.running()) << restricted.failure();
        AgainstRestrictedPostfix program(restricted, "{ DomainName = backup.test; }\n");
        ASSERT_TRUE(program.started);
        EXPECT_EQ(program.ask(1, "alice@example.test"),
                  "1 ROUTED " + route("alice", "example.test", restricted.port()));
        EXPECT_TRUE(
            contains(program.app->log_of(1), std::string("Server 127.0.0.1 (127.0.0.1) refused RCPT TO with ") +
                                                 c.logged + ", address not verified"))
            << ::testing::PrintToString(program.app->log_of(1));
        EXPECT_EQ(program.finish(), 0);
        EXPECT_TRUE(program.cache_rows().empty());
    }
}

// A common restriction refuses HELO names that are not fully qualified, reported at RCPT
// time with 504 5.5.2. That refusal is about the helper's greeting, not about the mailbox:
// with DomainName backup every address is routed unverified and nothing is cached. With a
// fully-qualified DomainName, and with none at all (HELO then gives a fully-qualified host
// name or the connection's address literal), every address gets its real verdict.
TEST(PostfixRestrictions, ARefusalOfTheHelperGreetingIsNoVerdict) {
    PostfixServer restricted(
        "example.test", {"alice"},
        "smtpd_helo_restrictions = reject_non_fqdn_helo_hostname, reject_invalid_helo_hostname\n");
    ASSERT_TRUE(restricted.running()) << restricted.failure();
    struct Case {
        const char* main_settings;  // nullptr: none
        bool verdicts;
    };
    const std::vector<Case> cases = {
        {"{ DomainName = backup; }\n", false},
        {"{ DomainName = backup.example.net; }\n", true},
        {nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main_settings != nullptr ? c.main_settings : "no Main.settings");
        AgainstRestrictedPostfix program(restricted, c.main_settings);
        ASSERT_TRUE(program.started);
        const std::string alice_route = "1 ROUTED " + route("alice", "example.test", restricted.port());
        EXPECT_EQ(program.ask(1, "alice@example.test"), alice_route);
        const std::string nobody = program.ask(2, "nobody@example.test");
        if (c.verdicts) {
            EXPECT_EQ(nobody, "2 ERROR Username not found");
        } else {
            EXPECT_EQ(nobody, "2 ROUTED " + route("nobody", "example.test", restricted.port()));
            for (unsigned seq : {1u, 2u})
                EXPECT_TRUE(
                    contains(program.app->log_of(seq),
                             "Server 127.0.0.1 (127.0.0.1) refused RCPT TO with 504 5.5.2, address not verified"))
                    << ::testing::PrintToString(program.app->log_of(seq));
        }
        EXPECT_EQ(program.finish(), 0);
        const std::vector<std::string> verdicts = {"alice@example.test|0|168", "nobody@example.test|1|24"};
        EXPECT_EQ(program.cache_rows(), c.verdicts ? verdicts : std::vector<std::string>{});
    }
}

// A backup serving many domains whose rows all name one primary server.
class ManyDomainsOnePrimary : public AppFixture {
protected:
    static constexpr unsigned domain_count = 15;
    static std::string domain(unsigned number) { return "d" + std::to_string(number) + ".test"; }
    static std::vector<std::string> all_domains() {
        std::vector<std::string> names;
        for (unsigned number = 1; number <= domain_count; ++number) names.push_back(domain(number));
        return names;
    }

    // Serves d1.test ... d15.test from primary (alice their only mailbox) and asks, one
    // request at a time, for an unknown address of every domain, then for alice of every
    // domain: by then the program has closed most of the sessions of the first round. Every
    // verdict is right and cached. between(seq) runs after each reply, while the program
    // waits for its next request.
    void every_domain_in_turn(const PostfixServer& primary, const std::function<void(unsigned)>& between = {}) {
        ASSERT_TRUE(primary.running()) << primary.failure();
        for (unsigned number = 1; number <= domain_count; ++number)
            db().add_server(domain(number), "127.0.0.1", primary.port(), 1);
        close_db();
        start();
        unsigned seq = 0;
        std::vector<std::string> expected_rows;
        for (const bool exists : {false, true}) {
            const std::string user = exists ? "alice" : "nobody";
            for (unsigned number = 1; number <= domain_count; ++number) {
                ++seq;
                const std::string address = user + "@" + domain(number);
                // Each check takes Postfix milliseconds; a check left waiting for a greeting
                // would take the program's whole reply limit.
                ASSERT_EQ(ask(seq, address, 5000),
                          std::to_string(seq) + (exists ? " ROUTED " + route(user, domain(number), primary.port())
                                                        : " ERROR Username not found"))
                    << ::testing::PrintToString(app().log_of(seq));
                expected_rows.push_back(address + (exists ? "|0|168" : "|1|24"));
                if (between) between(seq);
                if (HasFatalFailure()) return;
            }
        }
        std::sort(expected_rows.begin(), expected_rows.end());
        EXPECT_EQ(db().cache_rows(), expected_rows);
        EXPECT_EQ(finish(), 0);
    }
};

// The primary's smtpd takes at most 6 processes (maxproc in master.cf), for all its
// clients together; a connection beyond them waits in the listen queue, ungreeted. Were
// the program to keep a session idle for each domain, 6 of them would shut the primary to
// everybody else until it timed them out. At every pause between the program's requests,
// and after the last, a client from another address (127.0.0.2) is greeted at once.
TEST_F(ManyDomainsOnePrimary, APrimaryWithFewProcessesStillGreetsOtherClients) {
    PostfixServer primary(all_domains(), {"alice"}, "", "6");
    every_domain_in_turn(primary, [&primary](unsigned seq) {
        const std::string greeting = primary.greeting_from("127.0.0.2", 1000);
        ASSERT_EQ(greeting.substr(0, 4), "220 ") << "after request " << seq << ": \"" << greeting << "\"";
    });
}

// Postfix may also cap the simultaneous connections of each client, counted by its anvil
// service (smtpd_client_connection_count_limit): beyond the cap it greets with 421 and
// closes. Clients in mynetworks are exempt by default; here nobody is. With a cap of 4 for
// the program's address, every domain still gets its verdict.
TEST_F(ManyDomainsOnePrimary, EveryVerdictUnderAPrimarysCapOnConnectionsPerClient) {
    PostfixServer primary(all_domains(), {"alice"},
                          "smtpd_client_connection_count_limit = 4\n"
                          "smtpd_client_event_limit_exceptions =\n");
    every_domain_in_turn(primary);
}

// The fixture's own promise: when something else listens on the port Postfix is given, it
// says so and is started again on another port.
TEST(PostfixFixture, StartsOnAnotherPortWhenItsPortIsTaken) {
    const test_support::LoopbackListener taken;
    const PostfixServer postfix({"example.test"}, {"alice"}, "", "-", taken.port());
    ASSERT_TRUE(postfix.running()) << postfix.failure();
    EXPECT_NE(postfix.port(), taken.port());
    EXPECT_NE(
        postfix.log().find("bind 127.0.0.1 port " + std::to_string(taken.port()) + ": Address already in use"),
        std::string::npos)
        << postfix.log();
    EXPECT_EQ(postfix.greeting_from("127.0.0.1", 10000).substr(0, 4), "220 ");
}

}  // namespace
}  // namespace apptest
