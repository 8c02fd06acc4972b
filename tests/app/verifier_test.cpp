// The NEW handler end to end: the built program over pipes, a scripted primary server on
// loopback, the program's own database.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>

#include "app_fixture.h"
#include "loopback.h"
#include "smtp_peer.h"

namespace apptest {
namespace {

// A primary server for example.test whose answer to RCPT depends on the user:
// alice 250, t450 450, t354 354, t553 553, anybody else 550.
class Verifier : public AppFixture {
protected:
    // The responder chooses the RCPT reply by the user before '@' and leaves every other command
    // to the peer's standard answer. The single server row sends example.test to the peer with
    // order 1, and the test's connection is closed once the row is in.
    void SetUp() override {
        AppFixture::SetUp();
        peer.set_responder([this](const std::string& command, unsigned) {
            static const std::map<std::string, std::string> by_user = {{"alice", "250 2.1.5 Ok"},
                                                                       {"t450", "450 4.2.0 Greylisted"},
                                                                       {"t354", "354 odd"},
                                                                       {"t553", "553 5.1.3 Bad address"}};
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

// Each case is asked in turn with seq from 11 upward. A cached row reads email|negative|hours,
// e.g. alice positive for 168 hours and bob negative for 24.
TEST_F(Verifier, EveryResultOfTheHandler) {
    struct Case {
        std::string params;
        std::string reply;   // after "<seq> "
        std::string cached;  // the account_cache row left behind, "" for none
    };
    const std::vector<Case> cases = {
        {"alice@example.test [MAIL]", "ROUTED " + route("alice", "example.test", port()),
         "alice@example.test|0|168"},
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
        // Streaming the parameters names the failing case in the report.
        EXPECT_EQ(ask(seq, c.params), std::to_string(seq) + " " + c.reply) << c.params;
    }
    const std::vector<std::string> rows = cache();
    for (const Case& c : cases) {
        if (!c.cached.empty()) {
            EXPECT_TRUE(contains(rows, c.cached)) << c.cached;
        }
    }
    // Exactly four rows: the temporary 450 is routed without a row, and the refusals before any
    // server check leave none.
    EXPECT_EQ(rows.size(), 4u);  // alice, bob, t354, t553; nothing for t450 or the refusals
    // A domain with no server row never reaches the peer's RCPT.
    EXPECT_FALSE(contains(peer.commands(), "RCPT TO: <alice@nowhere.test>"));
}

// A refusal at RCPT whose enhanced status code says it is about the client, its HELO or
// the sender (as Postfix reports such restrictions at RCPT time), whose code or enhanced
// status says it is about the dialogue itself, or one that speaks of a full mailbox or mail
// system, says nothing of whether the mailbox exists: the address is routed unverified and
// nothing is cached. Every other refusal still means the address does not exist.
TEST_F(Verifier, RefusalsThatAreNotAboutTheRecipientAreNoVerdict) {
    // One RCPT reply with what the handler should do with it.
    struct Case {
        std::string rcpt_reply;
        std::string logged;      // the code (and status) logged when it is no verdict; "" for a verdict
        bool temporary = false;  // a 4xx: routed unverified, with no refusal logged
    };
    const std::vector<Case> cases = {
        {"554 5.7.1 <unknown[127.0.0.1]>: Client host rejected: Access denied", "554 5.7.1"},
        {"550 5.7.1 <>: Sender address rejected: Access denied", "550 5.7.1"},
        {"550-5.7.1 Blocked by policy\r\n550 5.7.1 see the site", "550 5.7.1"},
        {"553 5.7.27 Sender address has null MX", "553 5.7.27"},
        {"550 5.1.7 Bad sender's mailbox address syntax", "550 5.1.7"},
        {"553 5.1.8 Bad sender's system address", "553 5.1.8"},
        {"504 5.5.2 <backup>: Helo command rejected: need fully-qualified hostname", "504 5.5.2"},
        {"501 5.5.2 <backup_>: Helo command rejected: Invalid name", "501 5.5.2"},
        {"503 5.5.0 <u@example.test>: Recipient address rejected: Improper use of SMTP command pipelining",
         "503 5.5.0"},
        {"500 Syntax error, command unrecognized", "500"},
        {"502 Command not implemented", "502"},
        {"552 5.5.3 Too many recipients", "552 5.5.3"},
        {"552 5.2.2 <full@example.test>: Recipient address rejected: Mailbox is full", "552 5.2.2"},
        {"550 5.3.1 Mail system full", "550 5.3.1"},
        {"552 Requested mail action aborted: exceeded storage allocation", "552"},
        {"452 4.2.2 Mailbox full", "", true},
        {"552 5.1.1 <u@example.test>: Recipient address rejected: User unknown", ""},
        {"550 5.2.1 Mailbox disabled, not accepting messages", ""},
        {"550 5.1.1 <u@example.test>: Recipient address rejected: User unknown", ""},
        {"524 5.2.4 Mailing list expansion problem", ""},
        {"550 No such user here", ""},
        {"553 5.1.3 Bad destination mailbox address syntax", ""},
        {"550 5.7.1x not an enhanced code", ""},
        {"550 5.71 not an enhanced code", ""},
        {"550 5.5.0 Requested action not taken: mailbox unavailable", ""},
        {"550 5.4.1 Recipient address rejected: Access denied", ""},
    };
    std::map<std::string, std::string> by_user;
    // Users r0, r1, ... map to the cases by index, so the user in each RCPT command picks its
    // reply.
    for (std::size_t i = 0; i < cases.size(); ++i) by_user["r" + std::to_string(i)] = cases[i].rcpt_reply;
    // The peer, a member, outlives this scope: its responder keeps a copy.
    peer.set_responder([this, by_user](const std::string& command, unsigned) {
        // at() throws for a user missing from the map, so an unexpected RCPT cannot get a reply
        // silently.
        if (command.rfind("RCPT TO: <", 0) == 0) return say(by_user.at(command.substr(10, command.find('@') - 10)));
        return peer.standard_answer(command);
    });
    start();
    std::vector<std::string> expected_rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].rcpt_reply);
        const unsigned seq = static_cast<unsigned>(i + 1);
        const std::string user = "r" + std::to_string(i);
        const std::string reply = ask(seq, user + "@example.test");
        // A 4xx reply is routed without verification, and no refusal appears in that request's
        // log.
        if (cases[i].temporary) {
            EXPECT_EQ(reply, std::to_string(seq) + " ROUTED " + route(user, "example.test", port()));
            for (const std::string& line : app().log_of(seq))
                EXPECT_EQ(line.find("refused RCPT TO"), std::string::npos) << line;
            continue;
        }
        // A verdict rejects the address and caches it as negative for 24 hours.
        if (cases[i].logged.empty()) {
            EXPECT_EQ(reply, std::to_string(seq) + " ERROR Username not found");
            expected_rows.push_back(user + "@example.test|1|24");
            continue;
        }
        // No verdict: the address is routed, and the log names the server, the code and enhanced
        // status, and that the address was not verified.
        EXPECT_EQ(reply, std::to_string(seq) + " ROUTED " + route(user, "example.test", port()));
        EXPECT_TRUE(contains(app().log_of(seq), "Server 127.0.0.1 (127.0.0.1) refused RCPT TO with " +
                                                    cases[i].logged + ", address not verified"))
            << ::testing::PrintToString(app().log_of(seq));
    }
    // The cache comes back ordered by email, and std::sort orders the same strings byte by byte,
    // so "r10" comes before "r2" on both sides.
    std::sort(expected_rows.begin(), expected_rows.end());
    EXPECT_EQ(cache(), expected_rows);
}

// Rows as administrators write them: the address parser takes trailing text and short
// forms, and the route names the address connected to, as a dotted quad.
TEST_F(Verifier, RoutesNameTheDottedAddressOfTheServerRow) {
    // Each address text goes to a domain of its own, d0.test to d3.test, and each route must name
    // 127.0.0.1.
    const std::vector<std::string> rows = {"127.0.0.1 mx1", "127.0.0.1\n", "127.1", "127.000.000.001"};
    db().exec("DELETE FROM domain_ips");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Bound parameters store the texts exactly as given, the newline and trailing text
        // included.
        sqlite3_stmt* insert = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db().handle(), "INSERT INTO domain_ips VALUES(?, ?, ?, 1)", -1, &insert, nullptr),
            SQLITE_OK);
        const std::string domain = "d" + std::to_string(i) + ".test";
        sqlite3_bind_text(insert, 1, domain.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, rows[i].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, port());
        EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_finalize(insert);
    }
    close_db();
    start();
    unsigned seq = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i]);
        const std::string domain = "d" + std::to_string(i) + ".test";
        for (int asked = 0; asked < 2; ++asked) {  // verified, then from the cache
            ++seq;
            EXPECT_EQ(ask(seq, "alice@" + domain),
                      std::to_string(seq) + " ROUTED " + route("alice", domain, port()));
        }
        ++seq;
        // The refusal of bob shows that each row really reaches the peer.
        EXPECT_EQ(ask(seq, "bob@" + domain), std::to_string(seq) + " ERROR Username not found");
    }
}

TEST_F(Verifier, LifetimesComeFromTheOptions) {
    // The two options set the positive and negative lifetimes, which show up as 2 and 3 hours in
    // the rows.
    start({"-e", "2", "--nexpire", "3"});
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(ask(2, "bob@example.test"), "2 ERROR Username not found");
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@example.test|0|2", "bob@example.test|1|3"}));
}

TEST_F(Verifier, SecondAskIsAnsweredFromTheCacheWithoutTraffic) {
    start();
    EXPECT_EQ(ask(1, "alice@example.test [MAIL]"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(ask(2, "bob@example.test [MAIL]"), "2 ERROR Username not found");
    // Counted after the first two checks: the cached answers for seq 3 and 4 must add no commands.
    const std::size_t traffic = peer.commands().size();
    EXPECT_EQ(ask(3, "alice@example.test [MAIL]"), "3 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(ask(4, "bob@example.test [MAIL]"), "4 ERROR Username not found");
    EXPECT_EQ(peer.commands().size(), traffic);
    EXPECT_EQ(app().log_of(3),
              (std::vector<std::string>{"Thread processing started", "Address found known in cache", "Routing",
                                        "Thread processing done"}));
    EXPECT_EQ(app().log_of(4),
              (std::vector<std::string>{"Thread processing started", "Address found unknown in cache", "Rejecting",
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
    // Verbose mode announces itself in the program's output before any request.
    EXPECT_TRUE(contains(app().lines(), "* Verbose: Logging all SMTP transactions "));
    EXPECT_EQ(ask(7, "alice@example.test"), "7 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(
        app().log_of(7),
        (std::vector<std::string>{
            "Thread processing started", "Address not found in cache or cache expired, verifying with server.",
            "SMTP < 220 primary.test ESMTP ready", "SMTP > HELO backup.test", "SMTP < 250 primary.test",
            "SMTP > NOOP", "SMTP < 250 2.0.0 Ok", "SMTP > MAIL FROM: <>", "SMTP < 250 2.1.0 Ok",
            "SMTP > RCPT TO: <alice@example.test>", "SMTP < 250 2.1.5 Ok", "SMTP > RSET", "SMTP < 250 2.0.0 Ok",
            "Routing", "Thread processing done"}));
}

TEST_F(Verifier, AliasDomainIsCheckedOnItsDomainsServersButKeepsItsName) {
    // alias.test is checked on example.test's server, but the RCPT and the cache keep the alias
    // name.
    db().add_alias("alias.test", "example.test");
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@alias.test [MAIL]"), "1 ROUTED " + route("alice", "alias.test", port()));
    EXPECT_EQ(ask(2, "bob@alias.test"), "2 ERROR Username not found");
    EXPECT_TRUE(contains(peer.commands(), "RCPT TO: <alice@alias.test>"));
    EXPECT_EQ(cache(), (std::vector<std::string>{"alice@alias.test|0|168", "bob@alias.test|1|24"}));
    // The alias domain has its own connection record; the session to the primary serves both.
    EXPECT_EQ(ask(3, "alice@example.test"), "3 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(Verifier, FreshPositiveRowOpensAConnectionOnlyWhenThereIsNone) {
    // Two fresh positive rows and one expired row, written before the program starts.
    db().exec("INSERT INTO account_cache VALUES('alice@example.test', 0, datetime('now', '1 hours'))");
    db().exec("INSERT INTO account_cache VALUES('carol@example.test', 0, datetime('now', '1 hours'))");
    db().exec("INSERT INTO account_cache VALUES('bob@example.test', 0, datetime('now', '-1 hours'))");
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(app().log_of(1), (std::vector<std::string>{
                                   "Thread processing started", "Address found known in cache",
                                   "Testing IP for domain example.test", "Routing", "Thread processing done"}));
    // A fresh positive row still opens a session when none exists, but it goes only as far as HELO
    // and NOOP, with no RCPT.
    EXPECT_EQ(peer.commands(), (std::vector<std::string>{"HELO backup.test", "NOOP"}));
    EXPECT_EQ(ask(2, "carol@example.test"), "2 ROUTED " + route("carol", "example.test", port()));
    // With the session already open, the second fresh row needs no test of the server.
    EXPECT_FALSE(contains(app().log_of(2), "Testing IP for domain example.test"));
    // The expired row was purged at start-up: bob is asked again.
    EXPECT_EQ(ask(3, "bob@example.test"), "3 ERROR Username not found");
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(Verifier, ServersAreTriedInOrderAndTheRouteNamesTheOneReached) {
    // The servers are tried by ascending order: the dead port at 5 fails, the peer at 10 answers,
    // and second at 20 is never reached.
    SmtpPeer second;
    const auto dead = dead_port();
    db().exec("DELETE FROM domain_ips");
    db().add_server("example.test", "127.0.0.1", second.port(), 20);
    db().add_server("example.test", "127.0.0.1", dead.port(), 5);
    db().add_server("example.test", "localhost", peer.port(), 10);  // a host name: the route names its address
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(second.connections(), 0u);
}

TEST_F(Verifier, NoReachableServerFailsOpenWithThePort25Route) {
    // 127.0.0.2:25 refuses while the test runs: a socket bound there and never listening
    // keeps any other from taking it. A mail server of this machine listening on every
    // address holds the port already.
    struct port_25_held {
        // The socket is held in a struct so that its destructor closes it, even when the test is
        // skipped.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~port_25_held() { ::close(fd); }
    } held;
    sockaddr_in port_25 = test_support::loopback_address(25);
    // INADDR_LOOPBACK + 1 is 127.0.0.2.
    port_25.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    if (::bind(held.fd, reinterpret_cast<sockaddr*>(&port_25), sizeof port_25) != 0)
        GTEST_SKIP() << "something on this machine holds port 25 of 127.0.0.2";
    db().exec("DELETE FROM domain_ips");
    // With a NULL port, port 25 is tried, and the route that fails open names it.
    db().exec("INSERT INTO domain_ips VALUES('example.test', '127.0.0.2', NULL, 1)");
    close_db();
    start();
    EXPECT_EQ(ask(1, "bob@example.test [MAIL]"), "1 ROUTED " + route("bob", "example.test", 25, "127.0.0.2"));
    EXPECT_TRUE(contains(app().log_of(1), "Unable to find a valid connection for domain example.test"));
    // Nothing is cached when no server could be reached.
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
    // An unresolvable server gets a FAILURE reply and is never routed.
    EXPECT_EQ(ask(1, "alice@example.test"),
              "1 FAILURE \"Unable to resolve the address of server " + bad_host + "\"");
    EXPECT_TRUE(contains(app().log_of(1), "Unable to resolve server name " + bad_host));
    // For other.test, the unresolvable first server is skipped and the loopback one answers.
    EXPECT_EQ(ask(2, "alice@other.test"), "2 ROUTED " + route("alice", "other.test", port()));
}

TEST_F(Verifier, DatabaseLockedByAnotherProcessAnswersFailure) {
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    // The test's connection holds an exclusive transaction with a pending write, so the program's
    // access to the database fails as locked.
    db().exec("BEGIN EXCLUSIVE");
    db().exec("INSERT INTO account_cache VALUES('x@example.test', 0, datetime('now', '1 hours'))");
    EXPECT_EQ(ask(2, "bob@example.test"), "2 FAILURE \"Temporary internal error line 131: database is locked\"");
    // Rolling back releases the lock, and the row for x was never committed, so bob is checked
    // normally again.
    db().exec("ROLLBACK");
    EXPECT_EQ(ask(3, "bob@example.test"), "3 ERROR Username not found");
}

TEST_F(Verifier, QuitClosesEveryConnectionAndShutsTheFilterDown) {
    db().add_server("other.test", "127.0.0.1", port(), 1);
    close_db();
    start();
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", port()));
    EXPECT_EQ(ask(2, "alice@other.test"), "2 ROUTED " + route("alice", "other.test", port()));
    EXPECT_EQ(peer.open_connections(), 1u);  // the session to the primary serves both domains
    app().send("3 QUIT");
    EXPECT_EQ(app().reply("3 "), "3 OK \"Filter is shut down and waiting for standard output to be closed\"");
    // Polls every 10 ms, up to 200 times, which is about two seconds for the connections to close.
    for (int i = 0; i < 200 && peer.open_connections() > 0; ++i) usleep(10000);
    EXPECT_EQ(peer.open_connections(), 0u);
    // The connections are closed without sending an SMTP QUIT.
    EXPECT_FALSE(contains(peer.commands(), "QUIT"));
    app().send("4 NEW alice@example.test");
    // After QUIT, every further request gets this FAILURE reply.
    EXPECT_EQ(app().reply("4 "),
              "4 FAILURE \"QUIT command received, filter is shut down. Please restart the filter.\"");
    EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace apptest
