// The NEW handler end to end: the built program over pipes, a scripted primary server on
// loopback, the program's own database.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include <unistd.h>

#include "app_fixture.h"
#include "smtp_peer.h"

namespace apptest {
namespace {

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A primary server for example.test whose answer to RCPT depends on the user:
// alice 250, t450 450, t354 354, t553 553, anybody else 550.
class Verifier : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        peer.set_responder([this](const std::string& command, unsigned) {
            static const std::map<std::string, std::string> by_user = {
                {"alice", "250 2.1.5 Ok"}, {"t450", "450 4.2.0 Greylisted"},
                {"t354", "354 odd"},      {"t553", "553 5.1.3 Bad address"}};
            if (command.rfind("RCPT TO: <", 0) == 0) {
                const std::string user = command.substr(10, command.find('@') - 10);
                const auto found = by_user.find(user);
                return say(found != by_user.end() ? found->second : "550 5.1.1 User unknown");
            }
            return peer.standard_answer(command);
        });
        db().add_server("example.test", "127.0.0.1", peer.port(), 1);
        close_db();
    }

    unsigned port() const { return peer.port(); }
    std::vector<std::string> cache() {
        auto rows = db().cache_rows();
        close_db();
        return rows;
    }

    SmtpPeer peer;
};

TEST_F(Verifier, EveryResultOfTheHandler) {
    struct Case {
        std::string params;
        std::string reply;   // after "<seq> "
        std::string cached;  // the account_cache row left behind, "" for none
    };
    const std::vector<Case> cases = {
        {"alice@example.test [MAIL]", "ROUTED " + route("alice", "example.test", port()), "alice@example.test|0|168"},
        {"bob@example.test [MAIL]", "ERROR Username not found", "bob@example.test|1|24"},
        {"t450@example.test [MAIL]", "ROUTED " + route("t450", "example.test", port()), ""},
        {"t354@example.test", "ERROR Username not found", "t354@example.test|1|24"},
        {"t553@example.test", "ERROR Username not found", "t553@example.test|1|24"},
        {"Alice@Example.TEST", "ROUTED " + route("alice", "example.test", port()), "alice@example.test|0|168"},
        {"alice@example.test [mail]", "ERROR Mail relaying only", ""},
        {"alice@example.test [RELAY]", "ERROR Mail relaying only", ""},
        {"alice%example.test [MAIL]", "ERROR Unqualified email address", ""},
        {"alice@nowhere.test [MAIL]", "ERROR We do not serve nowhere.test domain", ""},
    };
    start();
    unsigned seq = 10;
    for (const Case& c : cases) {
        ++seq;
        EXPECT_EQ(ask(seq, c.params), std::to_string(seq) + " " + c.reply) << c.params;
    }
    const std::vector<std::string> rows = cache();
    for (const Case& c : cases) {
        if (!c.cached.empty()) {
            EXPECT_TRUE(contains(rows, c.cached)) << c.cached;
        }
    }
    EXPECT_EQ(rows.size(), 4u);  // alice, bob, t354, t553; nothing for t450 or the refusals
    EXPECT_FALSE(contains(peer.commands(), "RCPT TO: <alice@nowhere.test>"));
}

TEST_F(Verifier, LifetimesComeFromTheOptions) {
    start({"-e", "2", "--nexpire", "3"});
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(ask(2, "bob@example.test"), "2 ERROR Username not found");
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@example.test|0|2", "bob@example.test|1|3"}));
}

TEST_F(Verifier, SecondAskIsAnsweredFromTheCacheWithoutTraffic) {
    start();
    EXPECT_EQ(ask(1, "alice@example.test [MAIL]"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(ask(2, "bob@example.test [MAIL]"), "2 ERROR Username not found");
    const std::size_t traffic = peer.commands().size();
    EXPECT_EQ(ask(3, "alice@example.test [MAIL]"), "3 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(ask(4, "bob@example.test [MAIL]"), "4 ERROR Username not found");
    EXPECT_EQ(peer.commands().size(), traffic);
    EXPECT_EQ(app().log_of(3), (std::vector<std::string>{"Thread processing started", "Address found known in cache",
                                                         "Routing", "Thread processing done"}));
    EXPECT_EQ(app().log_of(4), (std::vector<std::string>{"Thread processing started",
                                                         "Address found unknown in cache", "Rejecting",
                                                         "Thread processing done"}));
    EXPECT_EQ(peer.connections(), 1u);  // one kept connection served both checks
}

TEST_F(Verifier, LogLinesOfOneCheckInOrder) {
    start();
    EXPECT_EQ(ask(7, "bob@example.test"), "7 ERROR Username not found");
    EXPECT_EQ(app().log_of(7),
              (std::vector<std::string>{"Thread processing started",
                                        "Address not found in cache or cache expired, verifying with server.",
                                        "Rejecting", "Thread processing done"}));
    // The dialogue on the wire, HELO with the server's own lower-cased domain name.
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"HELO backup.test", "NOOP", "MAIL FROM: <>",
                                                         "RCPT TO: <bob@example.test>", "RSET"}));
}

TEST_F(Verifier, VerboseTranscript) {
    start({"--verbose"});
    EXPECT_TRUE(contains(app().lines(), "* Verbose: Logging all SMTP transactions "));
    EXPECT_EQ(ask(7, "alice@example.test"), "7 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(app().log_of(7),
              (std::vector<std::string>{"Thread processing started",
                                        "Address not found in cache or cache expired, verifying with server.",
                                        "SMTP < 220 primary.test ESMTP ready", "SMTP > HELO backup.test",
                                        "SMTP < 250 primary.test", "SMTP > NOOP", "SMTP < 250 2.0.0 Ok",
                                        "SMTP > MAIL FROM: <>", "SMTP < 250 2.1.0 Ok",
                                        "SMTP > RCPT TO: <alice@example.test>", "SMTP < 250 2.1.5 Ok",
                                        "SMTP > RSET", "SMTP < 250 2.0.0 Ok", "Routing", "Thread processing done"}));
}

TEST_F(Verifier, AliasDomainIsCheckedOnItsDomainsServersButKeepsItsName) {
    db().add_alias("alias.test", "example.test");
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@alias.test [MAIL]"), "1 ROUTED " + route("alice", "alias.test", port()));
    EXPECT_EQ(ask(2, "bob@alias.test"), "2 ERROR Username not found");
    EXPECT_TRUE(contains(peer.commands(), "RCPT TO: <alice@alias.test>"));
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@alias.test|0|168", "bob@alias.test|1|24"}));
    // The alias domain has its own connection record, hence its own connection.
    EXPECT_EQ(ask(3, "alice@example.test"), "3 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(peer.connections(), 2u);
}

TEST_F(Verifier, FreshPositiveRowOpensAConnectionOnlyWhenThereIsNone) {
    db().exec("INSERT INTO account_cache VALUES('alice@example.test', 0, datetime('now', '1 hours'))");
    db().exec("INSERT INTO account_cache VALUES('carol@example.test', 0, datetime('now', '1 hours'))");
    db().exec("INSERT INTO account_cache VALUES('bob@example.test', 0, datetime('now', '-1 hours'))");
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(app().log_of(1), (std::vector<std::string>{"Thread processing started", "Address found known in cache",
                                                          "Testing IP for domain example.test", "Routing",
                                                          "Thread processing done"}));
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"HELO backup.test", "NOOP"}));
    EXPECT_EQ(ask(2, "carol@example.test"), "2 ROUTED " + route("carol", "example.test", port()));
    EXPECT_FALSE(contains(app().log_of(2), "Testing IP for domain example.test"));
    // The expired row was purged at start-up: bob is asked again.
    EXPECT_EQ(ask(3, "bob@example.test"), "3 ERROR Username not found");
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(Verifier, ServersAreTriedInOrderAndTheRouteNamesTheOneReached) {
    SmtpPeer second;
    db().exec("DELETE FROM domain_ips");
    db().add_server("example.test", "127.0.0.1", second.port(), 20);
    db().add_server("example.test", "127.0.0.1", dead_port(), 5);
    db().add_server("example.test", "localhost", peer.port(), 10);  // a host name: the route names its address
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(second.connections(), 0u);
}

TEST_F(Verifier, NoReachableServerFailsOpenWithThePort25Route) {
    db().exec("DELETE FROM domain_ips");
    db().exec("INSERT INTO domain_ips VALUES('example.test', '127.0.0.2', NULL, 1)");
    close_db();
    start();
    EXPECT_EQ(ask(1, "bob@example.test [MAIL]"), "1 ROUTED " + route("bob", "example.test", 25, "127.0.0.2"));
    EXPECT_TRUE(contains(app().log_of(1), "Unable to find a valid connection for domain example.test"));
    EXPECT_TRUE(cache().empty());
}

TEST_F(Verifier, UnresolvableServerIsSkippedAndNeverRouted) {
    // A label longer than 63 bytes cannot be looked up: no query leaves the machine.
    const std::string bad_host = std::string(70, 'a') + ".test";
    db().exec("DELETE FROM domain_ips");
    db().add_server("example.test", bad_host, 25, 1);
    db().add_server("other.test", bad_host, 25, 1);
    db().add_server("other.test", "127.0.0.1", port(), 2);
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 FAILURE \"Unable to resolve the address of server " + bad_host + "\"");
    EXPECT_TRUE(contains(app().log_of(1), "Unable to resolve server name " + bad_host));
    EXPECT_EQ(ask(2, "alice@other.test"), "2 ROUTED " + route("alice", "other.test", port()));
}

TEST_F(Verifier, DatabaseLockedByAnotherProcessAnswersFailure) {
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    db().exec("BEGIN EXCLUSIVE");
    db().exec("INSERT INTO account_cache VALUES('x@example.test', 0, datetime('now', '1 hours'))");
    EXPECT_EQ(ask(2, "bob@example.test"), "2 FAILURE \"Temporary internal error line 131: database is locked\"");
    db().exec("ROLLBACK");
    EXPECT_EQ(ask(3, "bob@example.test"), "3 ERROR Username not found");
}

TEST_F(Verifier, QuitClosesEveryConnectionAndShutsTheFilterDown) {
    db().add_server("other.test", "127.0.0.1", port(), 1);
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(ask(2, "alice@other.test"), "2 ROUTED " + route("alice", "other.test", port()));
    EXPECT_EQ(peer.open_connections(), 2u);
    app().send("3 QUIT");
    EXPECT_EQ(app().reply("3 "), "3 OK \"Filter is shut down and waiting for standard output to be closed\"");
    for (int i = 0; i < 200 && peer.open_connections() > 0; ++i) usleep(10000);
    EXPECT_EQ(peer.open_connections(), 0u);
    EXPECT_FALSE(contains(peer.commands(), "QUIT"));
    app().send("4 NEW alice@example.test");
    EXPECT_EQ(app().reply("4 "),
              "4 FAILURE \"QUIT command received, filter is shut down. Please restart the filter.\"");
    EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace apptest
