// The POP3 client against a real dovecot on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "dovecot_server.h"
#include "lar/exception.h"
#include "lar/pop3_client.h"
#include "loopback.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using lar::Pop3Client;

// A message body of many lines, some of which begin with a dot.
std::string long_body() {
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += (i % 7 == 0 ? ".line " : "line ") + std::to_string(i) + " of a long message\r\n";
    return body;
}

// The text with CR LF line ends turned into LF.
std::string lf_lines(std::string text) {
    // Only a CR directly followed by LF is dropped; any other CR is kept, including a trailing
    // one. For example, "a\r\nb\r" becomes "a\nb\r".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// Fixture sharing one dovecot server across the suite, filled with three messages in the order
// given. Only the first test deletes anything, and it removes message 3, while the other tests
// read only message 1.
class Pop3Dovecot : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without root the server is never created and stays null. SetUp then skips each test
        // before any test touches it.
        if (::geteuid() != 0) return;
        server = new DovecotServer({
            {"1700000001.M1P1.test", first},
            {"1700000002.M2P1.test", "From: b@example.org\r\nSubject: long\r\n\r\n" + long_body()},
            {"1700000003.M3P1.test", third},
        });
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // The skip has to come before failure() is read, because server is null whenever the
        // process is not root.
        if (::geteuid() != 0) GTEST_SKIP() << "dovecot's master process needs root";
        ASSERT_TRUE(server->failure().empty()) << server->failure();
    }

    // Static inline, so SetUpTestSuite can fill it before any fixture object exists.
    // TearDownTestSuite deletes it even when it was never made, which is harmless for a null
    // pointer.
    static inline DovecotServer* server = nullptr;
    // Covers a line starting with one dot, a line starting with two dots, and a line that is a
    // lone dot. Once unstuffed, the lone dot must come back as text and must not end the retrieval
    // early.
    static inline const std::string first =
        "From: a@example.org\r\nSubject: hello\r\n\r\nline one\r\n.dot line\r\n..two dots\r\n"
        ".\r\nafter a lone dot\r\n";
    static inline const std::string third = "Subject: third\r\n\r\nbye\r\n";
};

TEST_F(Pop3Dovecot, PlainLoginCountReadAndDelete) {
    Watchdog dog(60s);
    {
        Pop3Client client(5000ms);
        client.connect("127.0.0.1", server->listening_port());
        EXPECT_EQ(client.get_greeting().substr(0, 3), "+OK");
        // false asks for the plain user-and-password login; the second session below passes true
        // for APOP.
        client.login(DovecotServer::user, DovecotServer::password, false);
        EXPECT_EQ(client.stat(), 3u);
        std::ostringstream message;
        client.retrieve(1, message);
        EXPECT_EQ(message.str(), lf_lines(first));
        std::ostringstream big;
        client.retrieve(2, big);
        EXPECT_EQ(big.str(), lf_lines("From: b@example.org\r\nSubject: long\r\n\r\n" + long_body()));
        client.remove(3);
        // The client reports state 2 while logged in and falls back to 0 once close has ended the
        // session.
        EXPECT_EQ(client.get_state(), 2);
        client.close();
        EXPECT_EQ(client.get_state(), 0);
    }
    // The deletion took effect at QUIT; APOP sees it.
    Pop3Client client(5000ms);
    client.connect("127.0.0.1", server->listening_port());
    client.login(DovecotServer::user, DovecotServer::password, true);
    EXPECT_EQ(client.stat(), 2u);
    std::ostringstream out;
    // Message 3 is gone, so the server answers -ERR and the client throws. The client still keeps
    // that reply for get_last_reply, and its state drops to 0, out of the session.
    EXPECT_THROW(client.retrieve(3, out), lar::InvalidServerResponseException);
    EXPECT_EQ(client.get_last_reply().substr(0, 4), "-ERR");
    EXPECT_EQ(client.get_state(), 0);
}

TEST_F(Pop3Dovecot, ApopLogin) {
    Watchdog dog(60s);
    Pop3Client client(5000ms);
    client.connect("127.0.0.1", server->listening_port());
    // APOP needs the bracketed timestamp from the greeting. The ASSERT stops here if dovecot sent
    // none, so the login below does not fail with a less telling error.
    ASSERT_NE(client.get_greeting().find('<'), std::string::npos) << client.get_greeting();
    client.login(DovecotServer::user, DovecotServer::password, true);
    EXPECT_EQ(client.get_state(), 2);
    std::ostringstream message;
    client.retrieve(1, message);
    EXPECT_EQ(message.str(), lf_lines(first));
    client.close();
}

// dovecot answers each further failed login from the same address later than the last
// (seconds), so each refusal is tried on a server of its own.
TEST_F(Pop3Dovecot, WrongPasswordsAreRefused) {
    Watchdog dog(60s);
    // Both login kinds must be refused the same way: the same exception, a -ERR reply and state 0.
    for (bool apop : {false, true}) {
        // An empty mailbox is enough, because the login never succeeds.
        DovecotServer fresh({});
        ASSERT_TRUE(fresh.failure().empty()) << fresh.failure();
        Pop3Client client(5000ms);
        client.connect("127.0.0.1", fresh.listening_port());
        EXPECT_THROW(client.login(DovecotServer::user, "not the password", apop), lar::InvalidLoginException)
            << apop;
        EXPECT_EQ(client.get_last_reply().substr(0, 4), "-ERR");
        EXPECT_EQ(client.get_state(), 0);
        // With state 0 after the refusal, any further command throws ProtocolException instead of
        // going to the server.
        EXPECT_THROW(client.stat(), lar::ProtocolException);
    }
}

// The fixture's own promise: when something else listens on the port dovecot is given, it
// says so and is started again on another port.
TEST(DovecotFixture, StartsOnAnotherPortWhenItsPortIsTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "dovecot's master process needs root";
    Watchdog dog(60s);
    // Holds a loopback port for the whole test, so dovecot's first listen on that port fails.
    const test_support::LoopbackListener taken;
    DovecotServer server({{"1700000001.M1P1.test", "Subject: one\r\n\r\nbody\r\n"}}, taken.port());
    ASSERT_TRUE(server.failure().empty()) << server.failure();
    EXPECT_NE(server.listening_port(), taken.port());
    // The log has to record that failed listen, which shows that the server really tried the given
    // port and then moved.
    EXPECT_NE(
        server.log().find("listen(127.0.0.1, " + std::to_string(taken.port()) + ") failed: Address already in use"),
        std::string::npos)
        << server.log();
    Pop3Client client(5000ms);
    client.connect("127.0.0.1", server.listening_port());
    // The server, now on its new port, serves its single message as usual.
    client.login(DovecotServer::user, DovecotServer::password, false);
    EXPECT_EQ(client.stat(), 1u);
    client.close();
}

}  // namespace
