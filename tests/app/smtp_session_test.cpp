// One SMTP session against a scripted server on loopback: how it says goodbye.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "app/smtp_session.h"
#include "lar/sockets.h"
#include "loopback_peer.h"
#include "timed.h"

namespace {

using namespace std::chrono_literals;

// How long the server below holds its answer to QUIT back when the client's stream goes on.
constexpr auto held_back = 2s;

// A server that answers QUIT only once it has read the end of the client's stream, or after
// held_back, as Exim does: it corks its answer, and counts the connection against its caps
// until it has let go of it.
void answers_quit_at_the_end(int fd, test_peer::loopback_peer&) {
    test_peer::send_all(fd, "220 primary.test ESMTP\r\n");
    std::string said;
    char buffer[256];
    while (said.find("QUIT\r\n") == std::string::npos && test_peer::wait_readable(fd)) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        said.append(buffer, static_cast<std::size_t>(got));
    }
    const auto until = std::chrono::steady_clock::now() + held_back;
    while (std::chrono::steady_clock::now() < until && !test_peer::wait_readable(fd, 10ms)) {
    }
    test_peer::send_all(fd, "221 primary.test closing connection\r\n");
}

TEST(SmtpSession, SaysGoodbyeWithoutWaitingOnAServerThatAnswersAtTheEndOfTheStream) {
    test_peer::loopback_peer server(answers_quit_at_the_end);
    SmtpSession session(sock_create(false, true), SmtpSession::settings{false, 5000, 5000});
    ASSERT_TRUE(session.connect("127.0.0.1", ntohs(server.where().sin_port), 5000));
    ASSERT_EQ(session.read_greeting(0), 220u);
    const auto took = test_support::timed([&] { session.quit(0, true); });
    EXPECT_LT(took, held_back / 2);
    EXPECT_FALSE(session.is_open());
}

}  // namespace
