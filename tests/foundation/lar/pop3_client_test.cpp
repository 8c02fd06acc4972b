// The POP3 client against scripted peers on loopback: odd but legal replies, broken
// connections, silent servers and refused commands.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "lar/exception.h"
#include "lar/pop3_client.h"
#include "scripted_peer.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using lar::Pop3Client;
using Peer = ScriptedPeer;
using Steps = std::vector<ScriptedPeer::Step>;

// Each test arms a Watchdog with test_limit, while client_limit is the time limit given to each
// Pop3Client and is far shorter.
constexpr auto test_limit = 60s;
constexpr auto client_limit = 1000ms;
// The angle-bracket stamp in this greeting is the part APOP combines with the password; the
// expected command for it is checked in the Pop3Apop test.
const std::string rfc1939_greeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";

// Script for a greeting and then two +OK answers, one after the peer reads USER and one after it
// reads PASS.
Steps greeting_and_login() {
    return {Peer::Send(rfc1939_greeting + "\r\n"), Peer::ReadLine(), Peer::Send("+OK\r\n"), Peer::ReadLine(),
            Peer::Send("+OK logged in\r\n")};
}

// Takes steps by value, so the caller's list is copied and extended, letting several scripts share
// one prefix.
Steps then(Steps steps, const Steps& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// Reads the client's QUIT line and answers it, so close gets its reply instead of waiting out its
// time limit.
const Steps quit_answered = {Peer::ReadLine(), Peer::Send("+OK bye\r\n")};

// Measured on the steady clock, so changes to the wall clock cannot upset the timing checks.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(Pop3Apop, Rfc1939Example) {
    EXPECT_EQ(Pop3Client::apop_command(rfc1939_greeting, "mrose", "tanstaaf"),
              "APOP mrose c4c9334bac560ecc979e58001b3e22fb");
    // Only the stamp counts, from the first "<" to the first ">" after it.
    EXPECT_EQ(Pop3Client::apop_command("x <1896.697170952@dbc.mtview.ca.us> y>", "mrose", "tanstaaf"),
              "APOP mrose c4c9334bac560ecc979e58001b3e22fb");
    // A greeting with no "<", with "<" but no later ">", or with ">" only before "<" has no stamp
    // and is refused with InvalidServerPromptException.
    EXPECT_THROW(Pop3Client::apop_command("+OK ready", "mrose", "tanstaaf"), lar::InvalidServerPromptException);
    EXPECT_THROW(Pop3Client::apop_command("+OK ready <1896.697170952", "mrose", "tanstaaf"),
                 lar::InvalidServerPromptException);
    EXPECT_THROW(Pop3Client::apop_command("+OK > ready <", "mrose", "tanstaaf"), lar::InvalidServerPromptException);
    // A line break in the user name is refused with InvalidLoginException rather than being placed
    // in the command.
    EXPECT_THROW(Pop3Client::apop_command(rfc1939_greeting, "mrose\r\nDELE 1", "tanstaaf"),
                 lar::InvalidLoginException);
}

// Status words match regardless of case, and the greeting is stored without its trailing spaces
// and line ending.
TEST(Pop3Client, WholeSessionWithLowerCaseReplies) {
    Watchdog dog(test_limit);
    Peer peer({Peer::Send("+ok hello there  \r\n"), Peer::ReadLine(), Peer::Send("+ok\r\n"), Peer::ReadLine(),
               Peer::Send("+ok logged in\r\n"), Peer::ReadLine(), Peer::Send("+ok 2 320\r\n"), Peer::ReadLine(),
               Peer::Send("+ok 120 octets\r\na\r\n..b\r\nc\r\n.\r\n"), Peer::ReadLine(),
               Peer::Send("+Ok message\rlone\ncr\r\n.. \r\n.\r\n"), Peer::ReadLine(), Peer::Send("+oK deleted\r\n"),
               Peer::ReadLine(), Peer::Send("+ok bye\r\n")});
    Pop3Client client(client_limit);
    // The states seen in these tests are 0 with no session, 1 after the greeting and 2 after
    // login.
    client.connect("127.0.0.1", peer.port());
    EXPECT_EQ(client.get_state(), 1);
    EXPECT_EQ(client.get_greeting(), "+ok hello there");
    client.login("alice", "secret", false);
    EXPECT_EQ(client.get_state(), 2);
    // STAT returns the first number of the reply as the message count; the size that follows is
    // not checked.
    EXPECT_EQ(client.stat(), 2u);
    std::ostringstream first;
    // The output leaves out the status line, turns each line ending into one LF and removes one
    // leading dot from dot-stuffed lines. The line holding only a dot ends the message.
    client.retrieve(1, first);
    EXPECT_EQ(first.str(), "a\n.b\nc\n");
    std::ostringstream second;
    // Here a lone CR ends the status line itself, so "lone" becomes the first data line.
    client.retrieve(2, second);
    EXPECT_EQ(second.str(), "lone\ncr\n. \n");  // a lone CR or LF ends a line too
    client.remove(1);
    EXPECT_EQ(client.get_last_reply(), "+oK deleted");
    client.close();
    EXPECT_EQ(client.get_state(), 0);
    // The peer's record shows the exact commands, each ending in CR LF, in the order they were
    // sent.
    EXPECT_EQ(peer.received(),
              "USER alice\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nDELE 1\r\n"
              "QUIT\r\n");
}

// Replies arrive in pieces with pauses between them, so the client must keep buffering until it
// has a whole line, even when CR and LF land in different chunks.
TEST(Pop3Client, RepliesSplitAcrossChunks) {
    Watchdog dog(test_limit);
    Peer peer({Peer::Send("+O"), Peer::Pause(50), Peer::Send("K hi\r\n"), Peer::ReadLine(), Peer::Send("+OK\r"),
               Peer::Pause(50), Peer::Send("\n"), Peer::ReadLine(), Peer::Send("+OK in\r\n"), Peer::ReadLine(),
               Peer::Send("+OK 7"), Peer::Pause(50), Peer::Send(" 99\r\n"), Peer::ReadLine(),
               // the status line and the first data line in one chunk, a CR LF split
               // between chunks, the end mark in pieces
               Peer::Send("+OK\r\nfirst"), Peer::Pause(30), Peer::Send(" line\r"), Peer::Pause(30),
               Peer::Send("\nsecond\r\n"), Peer::Pause(30), Peer::Send("."), Peer::Pause(30), Peer::Send("\r\n"),
               Peer::ReadLine(), Peer::Send("+OK bye\r\n")});
    Pop3Client client(client_limit);
    client.connect("127.0.0.1", peer.port());
    EXPECT_EQ(client.get_greeting(), "+OK hi");
    client.login("alice", "secret", false);
    EXPECT_EQ(client.stat(), 7u);
    std::ostringstream message;
    client.retrieve(1, message);
    EXPECT_EQ(message.str(), "first line\nsecond\n");
    client.close();
    EXPECT_EQ(peer.received(), "USER alice\r\nPASS secret\r\nSTAT\r\nRETR 1\r\nQUIT\r\n");
}

// With apop true, the client sends one APOP command in place of USER and PASS.
TEST(Pop3Client, ApopLogin) {
    Watchdog dog(test_limit);
    Peer peer(then({Peer::Send(rfc1939_greeting + "\r\n"), Peer::ReadLine(),
                    Peer::Send("+OK mrose's maildrop has 2 messages\r\n")},
                   quit_answered));
    Pop3Client client(client_limit);
    client.connect("127.0.0.1", peer.port());
    client.login("mrose", "tanstaaf", true);
    EXPECT_EQ(client.get_state(), 2);
    client.close();
    EXPECT_EQ(peer.received(), "APOP mrose c4c9334bac560ecc979e58001b3e22fb\r\nQUIT\r\n");
}

// A failed APOP attempt sends nothing and leaves the session in state 1, so close still ends the
// session with QUIT.
TEST(Pop3Client, ApopWithoutStampKeepsTheSessionOpen) {
    Watchdog dog(test_limit);
    Peer peer(then({Peer::Send("+OK no stamp here\r\n")}, quit_answered));
    Pop3Client client(client_limit);
    client.connect("127.0.0.1", peer.port());
    EXPECT_THROW(client.login("mrose", "tanstaaf", true), lar::InvalidServerPromptException);
    EXPECT_EQ(client.get_state(), 1);
    client.close();
    EXPECT_EQ(peer.received(), "QUIT\r\n");
}

TEST(Pop3Client, LineBreaksInCredentialsAreRefusedBeforeSending) {
    Watchdog dog(test_limit);
    Peer peer(then({Peer::Send(rfc1939_greeting + "\r\n")}, quit_answered));
    Pop3Client client(client_limit);
    client.connect("127.0.0.1", peer.port());
    // A CR or LF anywhere in the user name or password, with or without APOP, is refused before
    // anything is sent, and state stays at 1.
    const std::pair<std::string, std::string> attempts[] = {
        {"alice\r\nDELE 1", "secret"},
        {"alice", "secret\nDELE 1"},
        {"alice\r", "secret"},
        {"alice", "\rsecret"},
    };
    for (const auto& [user, password] : attempts)
        for (bool apop : {false, true}) {
            EXPECT_THROW(client.login(user, password, apop), lar::InvalidLoginException);
            EXPECT_EQ(client.get_state(), 1);
        }
    client.close();
    EXPECT_EQ(peer.received(), "QUIT\r\n");  // nothing else reached the server
}

// When the server refuses USER, login throws, the client sends QUIT and drops to state 0, and the
// refusal stays available as the last reply.
TEST(Pop3Client, RefusedUserSendsNoPassword) {
    Watchdog dog(test_limit);
    Peer peer(then({Peer::Send("+OK hi\r\n"), Peer::ReadLine(), Peer::Send("-ERR who?\r\n")}, quit_answered));
    Pop3Client client(client_limit);
    client.connect("127.0.0.1", peer.port());
    EXPECT_THROW(client.login("bob", "secret", false), lar::InvalidLoginException);
    EXPECT_EQ(client.get_state(), 0);
    EXPECT_EQ(client.get_last_reply(), "-ERR who?");
    // Commands after a refused login throw ProtocolException because no session is left.
    EXPECT_THROW(client.stat(), lar::ProtocolException);
    EXPECT_EQ(peer.received(), "USER bob\r\nQUIT\r\n");
}

TEST(Pop3Client, RefusedPasswordClosesTheSession) {
    Watchdog dog(test_limit);
    Peer peer(then({Peer::Send("+OK hi\r\n"), Peer::ReadLine(), Peer::Send("+OK\r\n"), Peer::ReadLine(),
                    Peer::Send("-ERR wrong\r\n")},
                   quit_answered));
    Pop3Client client(client_limit);
    client.connect("127.0.0.1", peer.port());
    try {
        client.login("bob", "guess", false);
        ADD_FAILURE() << "login passed";
    } catch (const lar::InvalidLoginException& refused) {
        // The exception's what() text is its class name, and its code is zero here.
        EXPECT_STREQ(refused.what(), "InvalidLoginException");
        EXPECT_EQ(refused.get_code(), 0u);
    }
    EXPECT_EQ(client.get_state(), 0);
    EXPECT_THROW(client.stat(), lar::ProtocolException);
    // Logging in again needs a new connect; without one it throws ProtocolException.
    EXPECT_THROW(client.login("bob", "guess", false), lar::ProtocolException);
    EXPECT_EQ(peer.received(), "USER bob\r\nPASS guess\r\nQUIT\r\n");
}

TEST(Pop3Client, RefusedGreeting) {
    Watchdog dog(test_limit);
    Peer peer(then({Peer::Send("-ERR busy\r\n")}, quit_answered));
    Pop3Client client(client_limit);
    // A -ERR greeting makes connect throw, yet the client still sends QUIT before closing.
    EXPECT_THROW(client.connect("127.0.0.1", peer.port()), lar::InvalidServerPromptException);
    EXPECT_EQ(client.get_state(), 0);
    EXPECT_EQ(peer.received(), "QUIT\r\n");
}

TEST(Pop3Client, StatRepliesWithoutACount) {
    Watchdog dog(test_limit);
    // None of these replies carries a usable count: no number, text in its place, a sign, -ERR, or
    // one past the largest 32-bit unsigned value. Each makes STAT throw and end the session with
    // QUIT.
    for (const char* reply :
         {"+OK", "+OK ", "+OKabc", "+OK abc", "+OK\t", "+OK -1 0", "-ERR no", "+OK 4294967296 1"}) {
        Peer peer(then(then(greeting_and_login(), {Peer::ReadLine(), Peer::Send(std::string(reply) + "\r\n")}),
                       quit_answered));
        Pop3Client client(client_limit);
        client.connect("127.0.0.1", peer.port());
        client.login("alice", "secret", false);
        EXPECT_THROW(client.stat(), lar::InvalidServerResponseException) << reply;
        EXPECT_EQ(client.get_state(), 0) << reply;
        EXPECT_EQ(peer.received(), "USER alice\r\nPASS secret\r\nSTAT\r\nQUIT\r\n") << reply;
    }
    // Accepted forms are zero, the largest 32-bit unsigned value, and a count with no size after
    // it.
    for (const auto& [reply, count] :
         {std::pair<std::string, unsigned>{"+OK 0 0", 0u}, {"+ok 4294967295 1", 4294967295u}, {"+OK 12", 12u}}) {
        Peer peer(then(then(greeting_and_login(), {Peer::ReadLine(), Peer::Send(reply + "\r\n")}), quit_answered));
        Pop3Client client(client_limit);
        client.connect("127.0.0.1", peer.port());
        client.login("alice", "secret", false);
        EXPECT_EQ(client.stat(), count) << reply;
    }
}

TEST(Pop3Client, RefusedRetrieveAndDelete) {
    Watchdog dog(test_limit);
    {
        Peer peer(then(then(greeting_and_login(), {Peer::ReadLine(), Peer::Send("-ERR no such message \t\r\n")}),
                       quit_answered));
        Pop3Client client(client_limit);
        client.connect("127.0.0.1", peer.port());
        client.login("alice", "secret", false);
        std::ostringstream out;
        // The largest 64-bit message number is sent unchanged as decimal digits. The -ERR reply
        // leaves the output empty and ends the session, and the stored reply loses its trailing
        // space and tab.
        EXPECT_THROW(client.retrieve(18446744073709551615ull, out), lar::InvalidServerResponseException);
        EXPECT_EQ(client.get_last_reply(), "-ERR no such message");
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(client.get_state(), 0);
        EXPECT_EQ(peer.received(), "USER alice\r\nPASS secret\r\nRETR 18446744073709551615\r\nQUIT\r\n");
    }
    Peer peer(then(then(greeting_and_login(), {Peer::ReadLine(), Peer::Send("-ERR gone\r\n")}), quit_answered));
    Pop3Client client(client_limit);
    client.connect("127.0.0.1", peer.port());
    client.login("alice", "secret", false);
    // A refused DELE also throws InvalidServerResponseException and ends the session.
    EXPECT_THROW(client.remove(3), lar::InvalidServerResponseException);
    EXPECT_EQ(client.get_state(), 0);
    EXPECT_EQ(peer.received(), "USER alice\r\nPASS secret\r\nDELE 3\r\nQUIT\r\n");
}

TEST(Pop3Client, DroppedConnection) {
    Watchdog dog(test_limit);
    {
        // The peer hangs up right after reading USER, so login sees the connection close and
        // throws ConnectionResetException.
        Peer peer({Peer::Send("+OK hi\r\n"), Peer::ReadLine(), Peer::HangUp()});
        Pop3Client client(client_limit);
        client.connect("127.0.0.1", peer.port());
        EXPECT_THROW(client.login("alice", "secret", false), lar::ConnectionResetException);
        EXPECT_EQ(client.get_state(), 0);
        EXPECT_THROW(client.stat(), lar::ProtocolException);
        client.close();  // nothing left to close
    }
    {
        // Dropped in the middle of a message.
        Peer peer(then(greeting_and_login(),
                       {Peer::ReadLine(), Peer::Send("+OK\r\npartial\r\n"), Peer::Pause(50), Peer::HangUp()}));
        Pop3Client client(client_limit);
        client.connect("127.0.0.1", peer.port());
        client.login("alice", "secret", false);
        std::ostringstream out;
        EXPECT_THROW(client.retrieve(1, out), lar::ConnectionResetException);
        EXPECT_EQ(client.get_state(), 0);
        // Lines received before the hang-up stay written to the output stream.
        EXPECT_EQ(out.str(), "partial\n");
    }
    {
        // Closed before the greeting.
        Peer peer({Peer::HangUp()});
        Pop3Client client(client_limit);
        EXPECT_THROW(client.connect("127.0.0.1", peer.port()), lar::ConnectionResetException);
        EXPECT_EQ(client.get_state(), 0);
    }
}

// The silent peers only listen (for up to 5 s, until the client hangs up): a client
// without its own time limit would wait at least that long.
TEST(Pop3Client, SilentServerIsGivenUpOnInTime) {
    Watchdog dog(test_limit);
    constexpr int peer_patience_ms = 5000;
    constexpr auto bound = 2500ms;
    {
        Peer peer({}, peer_patience_ms);
        // A 250 ms client limit against a peer that stays silent for 5000 ms: the 2500 ms bound
        // holds only if the client gives up by its own limit.
        Pop3Client client(250ms);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(client.connect("127.0.0.1", peer.port()), lar::ConnectionResetException);
        EXPECT_LT(since(start), bound);
        EXPECT_EQ(client.get_state(), 0);
    }
    {
        // Answers the login, then says nothing more, not even to QUIT.
        Peer peer(greeting_and_login(), peer_patience_ms);
        Pop3Client client(250ms);
        client.connect("127.0.0.1", peer.port());
        client.login("alice", "secret", false);
        const auto start = std::chrono::steady_clock::now();
        // The silence starts after login, so STAT is the first read that times out.
        EXPECT_THROW(client.stat(), lar::ConnectionResetException);
        EXPECT_LT(since(start), bound);
        EXPECT_EQ(client.get_state(), 0);
    }
    {
        Peer peer({Peer::Send("+OK hi\r\n")}, peer_patience_ms);
        Pop3Client client(250ms);
        client.connect("127.0.0.1", peer.port());
        const auto start = std::chrono::steady_clock::now();
        client.close();  // QUIT is never answered
        EXPECT_LT(since(start), bound);
        EXPECT_EQ(client.get_state(), 0);
        // QUIT is still sent, even though no answer ever comes.
        EXPECT_EQ(peer.received(), "QUIT\r\n");
    }
}

TEST(Pop3Client, CloseWaitsForTheAnswerToQuit) {
    Watchdog dog(test_limit);
    // The peer waits 200 ms before answering QUIT, so the destructor's close must take at least
    // that long; the check allows 10 ms of slack.
    Peer peer({Peer::Send("+OK hi\r\n"), Peer::ReadLine(), Peer::Pause(200), Peer::Send("+OK bye\r\n")});
    const auto start = std::chrono::steady_clock::now();
    {
        Pop3Client client(5000ms);
        client.connect("127.0.0.1", peer.port());
    }  // the destructor closes the session
    EXPECT_GE(since(start), 190ms);
    EXPECT_EQ(peer.received(), "QUIT\r\n");
}

TEST(Pop3Client, WrongStateAndBadAddresses) {
    Watchdog dog(test_limit);
    Pop3Client client(client_limit);
    // Every command before connect throws ProtocolException.
    EXPECT_THROW(client.login("a", "b", false), lar::ProtocolException);
    EXPECT_THROW(client.stat(), lar::ProtocolException);
    std::ostringstream out;
    EXPECT_THROW(client.retrieve(1, out), lar::ProtocolException);
    EXPECT_THROW(client.remove(1), lar::ProtocolException);
    try {
        // connect accepts only numeric IP addresses; a host name fails with a SocketException
        // whose text is "Invalid IP Address".
        client.connect("localhost", 110);
        ADD_FAILURE() << "connected by name";
    } catch (const lar::SocketException& error) {
        EXPECT_STREQ(error.what(), "Invalid IP Address");
    }
    // A port nobody listens on: bind one, then let it go.
    std::uint16_t port;
    {
        // A peer with no steps and zero patience takes a free port and releases it when destroyed,
        // leaving a port with no listener.
        Peer peer({}, 0);
        port = peer.port();
        Pop3Client probe(client_limit);
        try {
            probe.connect("127.0.0.1", port);
        } catch (const lar::SocketException&) {
        }
    }
    // Connecting to the released port throws UnableToConnectException and leaves the state at 0.
    EXPECT_THROW(client.connect("127.0.0.1", port), lar::UnableToConnectException);
    EXPECT_EQ(client.get_state(), 0);

    Peer peer(then({Peer::Send("+OK hi\r\n")}, quit_answered));
    client.connect("127.0.0.1", peer.port());
    // A second connect on an open session throws ProtocolException and keeps the first session in
    // state 1; STAT before login is refused the same way.
    EXPECT_THROW(client.connect("127.0.0.1", peer.port()), lar::ProtocolException);
    EXPECT_THROW(client.stat(), lar::ProtocolException);
    EXPECT_EQ(client.get_state(), 1);
    client.close();
    EXPECT_EQ(peer.received(), "QUIT\r\n");
}

}  // namespace
