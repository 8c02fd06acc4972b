#pragma once

// Scripted CLI servers for the client's tests: a thread on 127.0.0.1 (ephemeral port) that
// greets with an APOP stamp, reads each line the client sends and answers with scripted
// bytes; afterwards the test compares every line the client sent with the expected ones.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "cgp/cli/cli.h"
#include "scripted_peer.h"
#include "watchdog.h"

namespace cli_test {

using namespace std::chrono_literals;

// The example of RFC 1939: this stamp and the secret "tanstaaf" give this digest.
inline const std::string apop_greeting = "200 CLI server ready <1896.697170952@dbc.mtview.ca.us>\r\n";
inline const std::string apop_user = "mrose";
inline const std::string apop_password = "tanstaaf";
inline const std::string apop_line = "APOP mrose c4c9334bac560ecc979e58001b3e22fb";

// What the peer does and which lines it must receive, in order.
class Script {
public:
    Script& send(std::string bytes) {
        steps.push_back(ScriptedPeer::Send(std::move(bytes)));
        return *this;
    }
    // Waits for the client's next line, then answers.
    Script& expect(std::string line, std::string reply) {
        steps.push_back(ScriptedPeer::ReadLine());
        expected.push_back(std::move(line));
        return send(std::move(reply));
    }
    // Waits for a line and does not answer.
    Script& expect_silently(std::string line) {
        steps.push_back(ScriptedPeer::ReadLine());
        expected.push_back(std::move(line));
        return *this;
    }
    Script& pause(int milliseconds) {
        steps.push_back(ScriptedPeer::Pause(milliseconds));
        return *this;
    }
    Script& hang_up() {
        steps.push_back(ScriptedPeer::HangUp());
        return *this;
    }
    // The greeting, the APOP login and the switch to inline mode.
    static Script logged_in() {
        Script script;
        script.send(apop_greeting).expect(apop_line, "200 OK\r\n").expect("inline", "200 OK\r\n");
        return script;
    }
    Script& quit() { return expect("Quit", "200 bye\r\n"); }

    std::vector<ScriptedPeer::Step> steps;
    std::vector<std::string> expected;
};

// One scripted server. sent() waits for the end of its script.
class Server {
public:
    explicit Server(const Script& script) : expected(script.expected), peer(script.steps, 2000) {}
    std::uint16_t port() const { return peer.port(); }
    std::vector<std::string> sent() { return lines_of(peer.received()); }
    // Every line the client sent, compared with the script's.
    void check_lines() { EXPECT_EQ(sent(), expected); }

    std::unique_ptr<cgp::CLI> open_apop() {
        return std::make_unique<cgp::CLI>("127.0.0.1", port(), apop_user, apop_password, cgp::CLI::login_apop);
    }

private:
    std::vector<std::string> expected;
    ScriptedPeer peer;
};

// Keeps the session's time limits short for the tests and puts the defaults back.
class ShortLimits {
public:
    explicit ShortLimits(sock_time_limit reply = 5s)
        : connect(cgp::CLI::connect_time_limit), reply(cgp::CLI::reply_time_limit) {
        cgp::CLI::connect_time_limit = 5s;
        cgp::CLI::reply_time_limit = reply;
    }
    ~ShortLimits() {
        cgp::CLI::connect_time_limit = connect;
        cgp::CLI::reply_time_limit = reply;
    }

private:
    sock_time_limit connect;
    sock_time_limit reply;
};

// Results and failures of a command as one comparable text.
inline std::string describe(const cgp::DataSet& value) { return "data " + cgp::DataSet::to_string(value); }
inline std::string describe(const std::string& text) { return "text " + text; }
inline std::string describe(bool answer) { return answer ? "true" : "false"; }

template <class Call>
std::string outcome(Call call) {
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            return "done";
        } else {
            return describe(call());
        }
    } catch (const cgp::CLIException& error) {
        return "error " + std::to_string(error.get_code()) + " " + error.get_message();
    } catch (const lar::ProtocolException& refused) {
        return "refused " + refused.get_message();
    } catch (const lar::Exception& failure) {
        return "failed " + failure.get_message();
    }
}

// A parsed value, for arguments.
inline cgp::DataSet value(const std::string& text) { return cgp::DataSet::from_string(text); }

}  // namespace cli_test

// A call of one method on the session `cli`, described by outcome().
#define CLI_CALL(expression) [](cgp::CLI& cli) { return cli_test::outcome([&] { return cli.expression; }); }
