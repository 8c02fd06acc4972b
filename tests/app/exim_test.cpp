// End to end against a real Exim, Debian's, started by the test on a loopback port as the
// primary mail server of example.test: it refuses unknown mailboxes only after a tarpit
// delay (scaled down here), which the program waits out for its verdict.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app_fixture.h"
#include "exim_server.h"
#include "loopback.h"
#include "loopback_peer.h"
#include "timed.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

// 1 s for the first refusal of a message, 1 s more for each refusal before it: the shape
// of the common tarpit (20 s, then 10 s more each) in whole seconds, Exim's smallest unit.
constexpr const char* scaled_tarpit = "${eval:$rcpt_fail_count + 1}s";

// A client of the test's own: one SMTP command at a time, each reply read whole (last line
// "250 ..." after any "250-..." lines), every wait bounded.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = test_support::loopback_address(port);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() {
        if (fd >= 0) ::close(fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // The reply to command, lines joined by "\n"; "" when it did not come whole in time.
    std::string ask(const std::string& command) {
        test_peer::send_all(fd, command + "\r\n");
        return reply();
    }
    std::string reply() {
        std::string text;
        for (;;) {
            const std::size_t end = buffer.find("\r\n");
            if (end != std::string::npos) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                text += (text.empty() ? "" : "\n") + line;
                if (line.size() < 4 || line[3] != '-') return text;
                continue;
            }
            char chunk[1024];
            if (!test_peer::wait_readable(fd, 30s)) return "";
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) return "";
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    bool connected = false;

private:
    int fd;
    std::string buffer;
};

class WithExim : public AppFixture {
protected:
    static void SetUpTestSuite() {
        exim = new EximServer({"example.test", "other.test"}, {"alice", "bob"}, scaled_tarpit);
    }
    static void TearDownTestSuite() {
        delete exim;
        exim = nullptr;
    }
    void SetUp() override {
        AppFixture::SetUp();
        ASSERT_TRUE(exim->running()) << exim->failure();
    }
    static EximServer* exim;
};

EximServer* WithExim::exim = nullptr;

// The fixture's own promises, by hand: null sender taken, no STARTTLS, known mailboxes in
// every domain at once, unknown ones after the delay, longer for each refusal before.
TEST_F(WithExim, RefusesUnknownMailboxesAfterTheTarpitDelay) {
    RawClient client(exim->port());
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.reply().substr(0, 4), "220 ");
    const std::string ehlo = client.ask("EHLO backup.test");
    EXPECT_EQ(ehlo.substr(0, 4), "250-") << ehlo;
    EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
    EXPECT_EQ(client.ask("MAIL FROM:<>").substr(0, 4), "250 ");
    std::string reply;
    const auto known = test_support::timed([&] { reply = client.ask("RCPT TO:<Bob@Other.test>"); });
    EXPECT_EQ(reply.substr(0, 4), "250 ") << reply;
    EXPECT_LT(known, 1s);
    const auto first = test_support::timed([&] { reply = client.ask("RCPT TO:<nobody@example.test>"); });
    EXPECT_EQ(reply, "550 Unknown user");
    EXPECT_GE(first, 1s);
    const auto second = test_support::timed([&] { reply = client.ask("RCPT TO:<nobody@other.test>"); });
    EXPECT_EQ(reply, "550 Unknown user");
    EXPECT_GE(second, 2s);
    EXPECT_EQ(client.ask("RCPT TO:<alice@elsewhere.test>"), "550 Relaying denied");
    EXPECT_EQ(client.ask("QUIT").substr(0, 4), "221 ");
}

TEST_F(WithExim, KnownAddressIsRoutedAndUnknownRefusedAfterTheDelay) {
    db().add_server("example.test", "127.0.0.1", exim->port(), 1);
    close_db();
    start({"--verbose"});
    EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", exim->port()));
    std::string reply;
    const auto took = test_support::timed([&] { reply = ask(2, "nobody@example.test"); });
    EXPECT_EQ(reply, "2 ERROR Username not found") << ::testing::PrintToString(app().log_of(2));
    EXPECT_GE(took, 1s);
    EXPECT_TRUE(contains(app().log_of(2), "SMTP < 550 Unknown user")) << ::testing::PrintToString(app().log_of(2));
    EXPECT_EQ(db().cache_rows(),
              (std::vector<std::string>{"alice@example.test|0|168", "nobody@example.test|1|24"}));
    EXPECT_EQ(finish(), 0);
}

// When something else listens on the port Exim is given, it says so and is started again
// on another port.
TEST(EximFixture, StartsOnAnotherPortWhenItsPortIsTaken) {
    const test_support::LoopbackListener taken;
    const EximServer exim({"example.test"}, {"alice"}, "1s", "", "", taken.port());
    ASSERT_TRUE(exim.running()) << exim.failure();
    EXPECT_NE(exim.port(), taken.port());
    EXPECT_NE(exim.log().find("socket bind() to port " + std::to_string(taken.port()) +
                              " for address 127.0.0.1 failed: Address already in use"),
              std::string::npos)
        << exim.log();
    RawClient client(exim.port());
    EXPECT_EQ(client.reply().substr(0, 4), "220 ");
}

}  // namespace
}  // namespace apptest
