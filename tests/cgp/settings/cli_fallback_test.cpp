// The CLI fallback probe against scripted CLI servers on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cgp/cli/cli.h"
#include "cgp/settings/cli_fallback.h"
#include "loopback.h"
#include "scripted_peer.h"

namespace {

using namespace std::chrono_literals;

// RFC 1939's APOP example: this greeting, user and secret give this line.
const std::string greeting = "200 CLI ready <1896.697170952@dbc.mtview.ca.us>\r\n";
// Fixed user and secret make the login line known in advance.
const std::string user = "mrose";
const std::string password = "tanstaaf";
// First line the scripted server expects from the client when it logs in with APOP.
const std::string apop_line = "APOP mrose c4c9334bac560ecc979e58001b3e22fb";

// A listening socket that nobody accepts on tells whether a client tried to connect; a held
// port, on which nothing listens, refuses connections for as long as it is held.
using test_support::HeldPort;
using test_support::LoopbackListener;
// Milliseconds a listener is watched; no connection seen within it counts as no attempt.
constexpr int connection_wait_ms = 100;

// A scripted server that logs the client in, answers one command and the Quit.
std::vector<ScriptedPeer::Step> answering(const std::string& reply) {
    // Reads four client lines in order: the login, "inline", the command and Quit, answering each;
    // only the command gets the given reply.
    return {ScriptedPeer::Send(greeting), ScriptedPeer::ReadLine(),         ScriptedPeer::Send("200 OK\r\n"),
            ScriptedPeer::ReadLine(),     ScriptedPeer::Send("200 OK\r\n"), ScriptedPeer::ReadLine(),
            ScriptedPeer::Send(reply),    ScriptedPeer::ReadLine(),         ScriptedPeer::Send("200 bye\r\n")};
}

class CliFallback : public testing::Test {
protected:
    // These settings are process-wide, so each test resets them; emptying cli_probe() drops any
    // result or failure kept by an earlier test.
    void SetUp() override {
        cgp::use_cli = true;
        cgp::settings_detail::cli_probe() = {};
        cgp::CLI::default_host = "127.0.0.1";
        cgp::CLI::default_user = user;
        cgp::CLI::default_password = password;
        cgp::CLI::default_login_mode = cgp::CLI::login_apop;
        cgp::CLI::connect_time_limit = 5s;
        cgp::CLI::reply_time_limit = 5s;
    }
    // Turns the CLI back on for any later tests, since some tests switch it off.
    void TearDown() override { cgp::use_cli = true; }

    // Moves the last failed probe out of the back-off.
    static void age_last_failure() { cgp::settings_detail::cli_probe().last_failure -= cgp::cli_probe_backoff + 1; }
};

// With use_cli off, neither call may try to connect.
TEST_F(CliFallback, SwitchedOffNeverConnects) {
    LoopbackListener listener;
    cgp::CLI::default_port = listener.port();
    cgp::use_cli = false;
    EXPECT_FALSE(cgp::cli_usable());
    EXPECT_FALSE(cgp::cli_answers());
    EXPECT_FALSE(listener.connection_waiting(connection_wait_ms));
}

// An empty user or an empty password each rule out a probe before any connection.
TEST_F(CliFallback, NoProbeWithoutUserOrPassword) {
    LoopbackListener listener;
    cgp::CLI::default_port = listener.port();
    cgp::CLI::default_user.clear();
    EXPECT_FALSE(cgp::cli_usable());
    cgp::CLI::default_user = user;
    cgp::CLI::default_password.clear();
    EXPECT_FALSE(cgp::cli_usable());
    EXPECT_FALSE(listener.connection_waiting(connection_wait_ms));
}

// The second call goes to a listener that sees no connection, so the first success is kept.
TEST_F(CliFallback, SuccessfulProbeIsKept) {
    ScriptedPeer peer(answering("200 OK\r\n{}\r\n"));  // without inline data, the data line follows
    cgp::CLI::default_port = peer.port();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cgp::cli_usable());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lines_of(peer.received()),
              (std::vector<std::string>{apop_line, "inline", "GetClusterDomainDefaults", "Quit"}));

    LoopbackListener listener;
    cgp::CLI::default_port = listener.port();
    EXPECT_TRUE(cgp::cli_usable());
    EXPECT_FALSE(listener.connection_waiting(connection_wait_ms));
}

// Four lines received means the login, "inline", command and Quit were all sent; the error reply
// is kept as the probe's answer, so even after the back-off no new connection is made.
TEST_F(CliFallback, ErrorAnswerIsKeptToo) {
    ScriptedPeer peer(answering("512 Unknown command\r\n"));
    cgp::CLI::default_port = peer.port();
    EXPECT_FALSE(cgp::cli_usable());
    EXPECT_EQ(lines_of(peer.received()).size(), 4u);

    LoopbackListener listener;
    cgp::CLI::default_port = listener.port();
    age_last_failure();
    EXPECT_FALSE(cgp::cli_usable());
    EXPECT_FALSE(listener.connection_waiting(connection_wait_ms));
}

// After the refused login only Quit follows, and two lines are written to standard output.
TEST_F(CliFallback, RefusedLoginLoggedOnceThenBackOff) {
    ScriptedPeer peer({ScriptedPeer::Send(greeting), ScriptedPeer::ReadLine(),
                       ScriptedPeer::Send("515 Bad password\r\n"), ScriptedPeer::ReadLine(),
                       ScriptedPeer::Send("200 bye\r\n")});
    cgp::CLI::default_port = peer.port();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cgp::cli_usable());
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines_of(peer.received()), (std::vector<std::string>{apop_line, "Quit"}));
    EXPECT_EQ(
        output.rfind(
            "* Unable to use CLI, please verify your settings\n* CLI module reported: Invalid username or password",
            0),
        0u)
        << output;
    // The first line feed after "reported" must be the last byte of the output, so the reported
    // reason takes one line.
    EXPECT_EQ(output.find('\n', output.find("reported")), output.size() - 1) << output;  // one line

    // Within the back-off nothing is tried.
    LoopbackListener listener;
    cgp::CLI::default_port = listener.port();
    EXPECT_FALSE(cgp::cli_usable());
    EXPECT_FALSE(listener.connection_waiting(connection_wait_ms));
}

// A refused connection is reported once; a second failure with the same settings writes nothing,
// while a changed password counts as new settings and is reported again.
TEST_F(CliFallback, FailuresReportedOncePerSettings) {
    const HeldPort dead;
    cgp::CLI::default_port = dead.port();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cgp::cli_usable());
    std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.rfind("* Unable to use CLI, please verify your settings\n* CLI module reported: ", 0), 0u)
        << output;

    age_last_failure();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cgp::cli_usable());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    age_last_failure();
    cgp::CLI::default_password = "changed";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cgp::cli_usable());
    output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.rfind("* Unable to use CLI, please verify your settings\n", 0), 0u) << output;

    // A server that works after all is used once the back-off has passed.
    ScriptedPeer peer(answering("201 {}\r\n"));
    cgp::CLI::default_port = peer.port();
    cgp::CLI::default_password = password;
    // The working server is not tried until the back-off is moved past.
    EXPECT_FALSE(cgp::cli_usable());  // still backing off
    age_last_failure();
    EXPECT_TRUE(cgp::cli_usable());
}

// Four threads all get true while the server, scripted for one session, sees a single login and
// command, so one probe serves every caller.
TEST_F(CliFallback, ConcurrentCallersShareOneProbe) {
    ScriptedPeer peer(answering("201 {}\r\n"));
    cgp::CLI::default_port = peer.port();
    std::atomic<int> usable{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            if (cgp::cli_usable()) ++usable;
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(usable, 4);
    EXPECT_EQ(lines_of(peer.received()),
              (std::vector<std::string>{apop_line, "inline", "GetClusterDomainDefaults", "Quit"}));
}

// cli_answers sends GetCurrentController and keeps no result: right after a success, a dead port
// gives false, with nothing written.
TEST_F(CliFallback, ReachabilityIsAskedEveryTime) {
    {
        ScriptedPeer peer(answering("201 {}\r\n"));
        cgp::CLI::default_port = peer.port();
        EXPECT_TRUE(cgp::cli_answers());
        EXPECT_EQ(lines_of(peer.received()),
                  (std::vector<std::string>{apop_line, "inline", "GetCurrentController", "Quit"}));
    }
    const HeldPort dead;
    cgp::CLI::default_port = dead.port();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cgp::cli_answers());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
