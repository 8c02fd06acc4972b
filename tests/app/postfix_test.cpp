// End to end against a real SMTP server: Postfix from the distribution, started by the
// test on a loopback port, as the primary mail server of example.test.

#include <gtest/gtest.h>

#include <algorithm>

#include "app_fixture.h"
#include "postfix_server.h"

namespace apptest {
namespace {

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class WithPostfix : public AppFixture {
protected:
    static void SetUpTestSuite() { postfix = new PostfixServer("example.test", {"alice", "bob"}); }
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

}  // namespace
}  // namespace apptest
