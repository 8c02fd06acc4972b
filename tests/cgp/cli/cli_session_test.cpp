// Sessions: the three login dialogues, inline mode, the response layer, lost and silent
// servers, quitting, the credential probe and the user-facing failure texts.

#include <chrono>

#include "cli_test_support.h"
#include "lar/md5.h"
#include "timed.h"

namespace {

using namespace cli_test;
using cgp::CLI;

using Clock = std::chrono::steady_clock;

// Hex MD5 of a text, used to build the digest that the APOP login must send.
std::string md5_hex(const std::string& text) {
    lar::MD5 md5;
    md5.update(text);
    return lar::MD5::hex_digest(md5.finalize());
}

TEST(CliLogin, ApopDigestOfTheGreetingStampAndPassword) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    // Only the bracketed stamp, brackets included, goes into the digest with the password; the
    // words around it in the greeting do not.
    const std::string stamp = "<4711.1234567890@cli.example>";
    const std::string digest = md5_hex(stamp + "s3cret");
    Script script;
    script.send("200 ready " + stamp + " go\r\n")
        .expect("APOP admin " + digest, "200 OK\r\n")
        .expect("inline", "200 inline on\r\n")
        .quit();
    Server server(script);
    {
        CLI cli("127.0.0.1", server.port(), "admin", "s3cret", CLI::login_apop);
        // A connected session holds a descriptor above 2, not one of the standard streams.
        EXPECT_GT(cli.socket, 2);
    }
    server.check_lines();
}

// open_apop logs in with the fixed APOP user and password that Script::logged_in expects.
// Resetting the pointer at once closes the session, which the script's quit step must match.
TEST(CliLogin, RfcExampleDigest) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    Server server(Script::logged_in().quit());
    server.open_apop().reset();
    server.check_lines();
}

// A 300 answer to "user" asks for the password line, and only after 200 to "pass" does the client
// switch to inline mode.
TEST(CliLogin, UserAndPass) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    Script script;
    script.send("200 ready\r\n")
        .expect("user admin", "300 send password\r\n")
        .expect("pass pw", "200 OK\r\n")
        .expect("inline", "200 OK\r\n")
        .expect("ListDomains", "201 (a.com)\r\n")
        .quit();
    Server server(script);
    {
        CLI cli("127.0.0.1", server.port(), "admin", "pw", CLI::login_user_pass);
        EXPECT_EQ(cgp::DataSet::to_string(cli.list_domains()), "(a.com)");
    }
    server.check_lines();
}

// The password goes on the AUTH WEBUSER line as the rest of it, blank included, without quotes.
TEST(CliLogin, WebUser) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    Script script;
    script.send("200 ready\r\n")
        .expect("AUTH WEBUSER admin pass word", "200 OK\r\n")
        .expect("inline", "200 OK\r\n")
        .quit();
    Server server(script);
    { CLI cli("127.0.0.1", server.port(), "admin", "pass word", CLI::login_webuser); }
    server.check_lines();
}

// Login failures: the exception, and what the client sent before giving up.
struct LoginFailure {
    const char* name;
    int mode;
    std::string greeting;
    std::vector<std::pair<std::string, std::string>> exchanges;  // line, answer
    // The text and code of the ProtocolException, with code 0 where the failure carries no server
    // code.
    std::string message;
    std::uint32_t code;
};

// A refused APOP, pass or AUTH WEBUSER answer adds the server's text in parentheses to the
// message, but a refused "user" line does not, and each of those refusals is followed by Quit. A
// greeting without a stamp fails before anything is sent, and an answer without a code fails
// without Quit.
TEST(CliLogin, Refusals) {
    const std::vector<LoginFailure> cases = {
        {"apop refused",
         CLI::login_apop,
         apop_greeting,
         {{apop_line, "515 unknown user\r\n"}, {"Quit", "200 bye\r\n"}},
         "Invalid username or password (unknown user)",
         515},
        {"user refused",
         CLI::login_user_pass,
         "200 ready\r\n",
         {{"user mrose", "500 no such user\r\n"}, {"Quit", "200 bye\r\n"}},
         "Invalid username or password",
         500},
        {"pass refused",
         CLI::login_user_pass,
         "200 ready\r\n",
         {{"user mrose", "300 go on\r\n"}, {"pass tanstaaf", "515 bad\r\n"}, {"Quit", "200 bye\r\n"}},
         "Invalid username or password (bad)",
         515},
        {"webuser refused",
         CLI::login_webuser,
         "200 ready\r\n",
         {{"AUTH WEBUSER mrose tanstaaf", "536 Access to this account is disabled\r\n"}, {"Quit", "200 bye\r\n"}},
         "Invalid username or password (Access to this account is disabled)",
         536},
        {"apop without stamp", CLI::login_apop, "200 ready\r\n", {}, "InvalidServerPromptException", 0},
        {"malformed answer", CLI::login_apop, apop_greeting, {{apop_line, "OK then\r\n"}}, "OK then", 0},
    };
    for (const LoginFailure& failure : cases) {
        SCOPED_TRACE(failure.name);
        Watchdog watchdog(30s);
        ShortLimits limits;
        Script script;
        script.send(failure.greeting);
        for (const auto& [line, answer] : failure.exchanges) script.expect(line, answer);
        Server server(script);
        try {
            // apop_user and apop_password serve every mode here, and the expected user and pass
            // lines show them as sent.
            CLI cli("127.0.0.1", server.port(), apop_user, apop_password, failure.mode);
            ADD_FAILURE() << "logged in";
        } catch (const lar::ProtocolException& error) {
            EXPECT_EQ(error.get_message(), failure.message);
            EXPECT_EQ(error.get_code(), failure.code);
        }
        // The connection was closed (the peer's script ends at once), with "Quit" only after
        // a refusal.
        server.check_lines();
    }
}

// Any CR, LF or NUL in user or password is refused with "line break in argument".
TEST(CliLogin, CredentialsWithLineBreaksAreRefusedBeforeConnecting) {
    ShortLimits limits;
    const std::vector<std::pair<std::string, std::string>> credentials = {
        {"admin\r\nShutdown", "pw"}, {"admin", "pw\nShutdown"}, {"admin", std::string("p\0w", 3)}};
    // Nothing listens on loopback port 9, and nothing may be tried there at all: the
    // refusal comes before the connection.
    for (const auto& [user, password] : credentials) {
        try {
            CLI cli("127.0.0.1", 9, user, password, CLI::login_webuser);
            ADD_FAILURE() << "logged in";
        } catch (const lar::ProtocolException& refused) {
            EXPECT_EQ(refused.get_message(), "line break in argument");
        }
    }
    EXPECT_THROW(CLI("127.0.0.1", 9, "a", "b", 3), lar::ProtocolException);
}

TEST(CliLogin, NoServerAndBadAddress) {
    ShortLimits limits;
    // A bound socket that does not listen: its port refuses connections.
    const int bound = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With sin_port left 0 by the value-initialisation, bind picks a free loopback port, which
    // getsockname then reads back.
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_THROW(CLI("127.0.0.1", ntohs(address.sin_port), "a", "b", CLI::login_apop),
                 lar::UnableToConnectException);
    ::close(bound);
    EXPECT_THROW(CLI("localhost", 106, "a", "b", CLI::login_apop), lar::SocketException);
}

// One answer to one command on a fresh session: what the response layer makes of it.
struct ResponseCase {
    const char* name;
    std::string answer;
    std::string outcome;  // as cli_test::outcome describes it
    std::uint16_t code;   // last_code afterwards
    std::string status;   // last_status afterwards
    std::string body;     // last_body afterwards
    // Whether the session still holds a socket afterwards; a refused answer closes it.
    bool stays_open;
};

TEST(CliResponses, ParsedAsCodeStatusAndBody) {
    // Together with the "201 " before it, this line is longer than the longest one the client
    // takes.
    const std::string too_long(sock_max_line_length + 10, 'a');
    // On success, code and status become the answer's; the status is "OK" and the body is the text
    // after the code, or the whole line when there is none. An error answer updates code and
    // status, trims trailing blanks and tabs and turns control bytes into "?", but keeps the
    // previous body. A malformed answer changes none of the three and closes the connection.
    const std::vector<ResponseCase> cases = {
        {"ok", "200 OK\r\n", "done", 200, "OK", "OK", true},
        {"inline data", "201 {a=b;}\r\n", "done", 201, "OK", "{a=b;}", true},
        {"no blank", "200\r\n", "done", 200, "OK", "200", true},
        {"bare line feed", "201 (x)\n", "done", 201, "OK", "(x)", true},
        {"error", "512 Unknown account \t\r\n", "error 512 Unknown account", 512, "Unknown account", "before",
         true},
        // Server text reaches logs through exception messages: no control bytes in it.
        {"control bytes", "512 a\x1b[2Jb\x7f\r\n", "error 512 a?[2Jb?", 512, "a?[2Jb?", "before", true},
        {"error without text", "500\r\n", "error 500 500", 500, "500", "before", true},
        {"split over chunks", "20|1 {a=|b;}\r|\n", "done", 201, "OK", "{a=b;}", true},
        {"leading blank", " 200 OK\r\n", "refused 200 OK", 201, "OK", "before", false},
        {"no code", "OK fine\r\n", "refused OK fine", 201, "OK", "before", false},
        {"zero code", "000 x\r\n", "refused 000 x", 201, "OK", "before", false},
        // 65736 would be 200 if it were cut to 16 bits.
        {"code too large", "65736 fake success\r\n", "refused 65736 fake success", 201, "OK", "before", false},
        {"too long", "201 " + too_long + "\r\n", "refused response line too long", 201, "OK", "before", false},
    };
    for (const ResponseCase& response : cases) {
        SCOPED_TRACE(response.name);
        Watchdog watchdog(30s);
        ShortLimits limits;
        Script script = Script::logged_in();
        // The first command leaves code 201, status OK and body "before", so the checks can tell
        // which fields the second answer changed.
        script.expect("GetAccountStat u0", "201 before\r\n");
        // The second command is taken by a bare ReadLine step with its expected text added by
        // hand, since its answer comes from the send steps below, possibly in pieces.
        script.steps.push_back(ScriptedPeer::ReadLine());
        script.expected.push_back("GetAccountStat u1");
        // "|" marks where the answer is cut into chunks sent apart.
        std::size_t start = 0;
        // "20|1 {a=|b;}\r|\n" is sent as "20", "1 {a=", "b;}\r" and "\n", with a pause after each
        // piece but the last.
        for (std::size_t cut; (cut = response.answer.find('|', start)) != std::string::npos; start = cut + 1)
            script.send(response.answer.substr(start, cut - start)).pause(30);
        script.send(response.answer.substr(start));
        // Only an answer that leaves the session open is followed by the closing exchange; a
        // refused answer has already closed the connection.
        if (response.stays_open) script.quit();
        Server server(script);
        {
            std::unique_ptr<CLI> cli = server.open_apop();
            cli->get_account_stat("u0");
            EXPECT_EQ(outcome([&] { cli->send_command("GetAccountStat u1"); }), response.outcome);
            EXPECT_EQ(cli->last_code, response.code);
            EXPECT_EQ(cli->last_status, response.status);
            EXPECT_EQ(cli->last_body, response.body);
            // A socket of 0 marks a closed session.
            EXPECT_EQ(cli->socket != 0, response.stays_open);
        }
        server.check_lines();
    }
}

// read_body hands back the inline body of the last answer again, without reading anything more
// from the server.
TEST(CliResponses, InlineBodyIsNotReadAgain) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    Server server(Script::logged_in().expect("GetDomainStat d.com", "201 {n=1;}\r\n").quit());
    {
        std::unique_ptr<CLI> cli = server.open_apop();
        cli->send_and_check("GetDomainStat d.com");
        EXPECT_EQ(cli->read_body(), "{n=1;}");
        EXPECT_EQ(cli->read_body(), "{n=1;}");
    }
    server.check_lines();
}

// A long string in a reply is one token of the parser: its time must grow with its length,
// not with the square of it. The server answers with strings of a quarter and of the whole
// longest line the client takes, by turns.
TEST(CliResponses, TimeGrowsLinearlyWithTheLengthOfAString) {
    Watchdog watchdog(60s);
    ShortLimits limits;
    // Strings of a quarter of a million characters and of four times that, which the check below
    // keeps inside the longest line with room for the framing.
    constexpr std::size_t size = 250000;
    constexpr int rounds = 3;
    const auto string_of = [](std::size_t n) {
        std::string text;
        while (text.size() < n) text += "word\\e more ";
        return text;
    };
    Script script = Script::logged_in();
    for (int round = 0; round < rounds; ++round) {
        for (const std::size_t n : {size, 4 * size})
            script.expect("GetAccountInfo u1 Key Note", "201 \"" + string_of(n) + "\"\r\n");
    }
    Server server(script.quit());
    {
        std::unique_ptr<CLI> cli = server.open_apop();
        ASSERT_LT(4 * size + 16, sock_max_line_length);
        const auto growth = test_support::growth_for_four_times(
            [&](std::size_t n) { return string_of(n).size(); },
            [&](std::size_t length) {
                // Each chunk loses one byte in decoding, so 250008 sent bytes give 250008 - 20834
                // = 229174 characters.
                const cgp::DataSet note = cli->get_account_info("u1", "Note");
                ASSERT_EQ(note->type(), cgp::type_string);
                // Each "\e" is one line feed.
                EXPECT_EQ(note->text.size(), length - length / 12);
            },
            size, rounds);
        // The time ratio between the two sizes must stay under linear_growth_limit.
        EXPECT_LT(growth, test_support::linear_growth_limit);
    }
    server.check_lines();
}

TEST(CliConnection, DroppedByTheServer) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    Script script = Script::logged_in();
    // The server reads ListDomains without answering and then closes the connection.
    script.expect_silently("ListDomains").hang_up();
    Server server(script);
    std::unique_ptr<CLI> cli = server.open_apop();
    EXPECT_THROW(cli->list_domains(), lar::ConnectionResetException);
    // The failure closes the session and sets its socket to 0.
    EXPECT_EQ(cli->socket, 0);
    // A closed session never hands descriptor 0 (or an old number) to the socket layer.
    EXPECT_THROW(cli->list_domains(), lar::ConnectionResetException);
    // quit on a closed session does not throw, even when called twice.
    cli->quit();
    cli->quit();
    cli.reset();
    server.check_lines();
}

// A wrong password is what the server says about this very command; a broken connection is
// not one, even when the code an earlier answer left behind says "wrong password".
TEST(CliConnection, LostConnectionIsNoWrongPassword) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    Script script = Script::logged_in();
    script.expect("VerifyAccountPassword u1 PASSWORD pw", "513 Wrong password\r\n")
        .expect_silently("VerifyAccountPassword u1 PASSWORD pw")
        .hang_up();
    Server server(script);
    std::unique_ptr<CLI> cli = server.open_apop();
    EXPECT_FALSE(cli->verify_account_password("u1", "pw"));
    // The code from the first answer is still there when the second attempt starts.
    EXPECT_EQ(cli->last_code, 513);
    // The second attempt throws rather than returning false on the 513 still held in last_code.
    EXPECT_THROW(cli->verify_account_password("u1", "pw"), lar::ConnectionResetException);
    cli.reset();
    server.check_lines();
}

TEST(CliConnection, SilentServerEndsTheWaitWithinTheLimit) {
    Watchdog watchdog(30s);
    // The client's wait limit is 300 ms, and the server stays silent longer than that.
    ShortLimits limits(300ms);
    Script script = Script::logged_in();
    script.expect_silently("GetCurrentController").pause(1000);
    Server server(script);
    std::unique_ptr<CLI> cli = server.open_apop();
    const auto start = Clock::now();
    EXPECT_THROW(cli->get_current_controller(), lar::ConnectionResetException);
    const auto waited = Clock::now() - start;
    // The wait ends near the 300 ms limit, before the server's pause is over.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 1500ms);
    // The connection is gone: a late answer can never be taken for the next command's.
    EXPECT_EQ(cli->socket, 0);
    cli.reset();
    server.check_lines();
}

// The same limit holds for the greeting: a silent server makes open_apop fail with
// ConnectionResetException.
TEST(CliConnection, SilentAtTheGreeting) {
    Watchdog watchdog(30s);
    ShortLimits limits(300ms);
    Script script;
    script.pause(1000);
    Server server(script);
    const auto start = Clock::now();
    EXPECT_THROW(server.open_apop(), lar::ConnectionResetException);
    EXPECT_LT(Clock::now() - start, 1500ms);
    server.check_lines();
}

TEST(CliConnection, QuitTwiceSendsQuitOnce) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    // The script holds one closing exchange, so a second Quit, or one sent again on destruction,
    // would not match it.
    Server server(Script::logged_in().quit());
    std::unique_ptr<CLI> cli = server.open_apop();
    cli->quit();
    EXPECT_EQ(cli->socket, 0);
    cli->quit();
    cli.reset();
    server.check_lines();
}

// The credential probe against the default host and port.
class CliProbe : public ::testing::Test {
protected:
    // default_port is static and each probe points it at its own server, so the saved value is put
    // back after the test.
    void TearDown() override { CLI::default_port = saved_port; }
    std::uint16_t saved_port = CLI::default_port;
};

// Code 536 whose text is "access to this account is disabled", in any letter case, counts as valid
// credentials but not as a clean login. Any other 536 text, like 515, is a failure with the server
// text in parentheses.
TEST_F(CliProbe, Outcomes) {
    struct Probe {
        std::string answer;
        bool result;
        bool no_error;
        std::string error;
    };
    const std::vector<Probe> probes = {
        {"200 OK\r\n", true, true, ""},
        {"536 ACCESS to this account is DISABLED\r\n", true, false, ""},
        {"515 no such user\r\n", false, false, "Invalid username or password (no such user)"},
        {"536 try later\r\n", false, false, "Invalid username or password (try later)"},
    };
    for (const Probe& probe : probes) {
        SCOPED_TRACE(probe.answer);
        Watchdog watchdog(30s);
        ShortLimits limits;
        Script script;
        script.send(apop_greeting).expect(apop_line, probe.answer);
        // Only a login that goes through switches to inline mode.
        if (probe.no_error) script.expect("inline", "200 OK\r\n");
        script.quit();
        Server server(script);
        CLI::default_port = server.port();
        // Preset to "stale" so the test shows that the error text is always written, emptied on
        // success.
        std::string error = "stale";
        bool no_error = false;
        EXPECT_EQ(CLI::verify_credentials(apop_user, apop_password, CLI::login_apop, error, no_error),
                  probe.result);
        EXPECT_EQ(no_error, probe.no_error);
        EXPECT_EQ(error, probe.error);
        server.check_lines();
    }
}

TEST(CliErrors, CurrentErrorMessage) {
    // Throws the given object and asks current_error_message inside the handler, while that
    // exception is being handled.
    const auto message_of = [](auto failure) {
        try {
            throw failure;
        } catch (...) {
            return CLI::current_error_message();
        }
    };
    // The parenthesised part of a login failure message is dropped. PortAlreadyUsedException gives
    // the generic "Unhandled error", and a std::runtime_error escapes unhandled.
    EXPECT_EQ(message_of(lar::InvalidLoginException("x (y)", 515)), "Invalid username or password");
    EXPECT_EQ(message_of(cgp::CLIException("Unknown account", 512)), "Unknown account");
    EXPECT_EQ(message_of(lar::InvalidServerResponseException("odd", 0)), "odd");
    EXPECT_EQ(message_of(lar::UnableToConnectException()), "Unable to connect to server");
    EXPECT_EQ(message_of(lar::ConnectionResetException()), "Connection with the server has reset");
    EXPECT_EQ(message_of(lar::PortAlreadyUsedException()), "Unhandled error");
    EXPECT_THROW(message_of(std::runtime_error("other")), std::runtime_error);
}

TEST(CliErrors, ExceptionCarriesStatusAndCode) {
    // A CLIException seen as a ProtocolException gives the status text from what() and the server
    // code from get_code().
    const cgp::CLIException error("Unknown account", 512);
    const lar::ProtocolException& base = error;
    EXPECT_STREQ(base.what(), "Unknown account");
    EXPECT_EQ(base.get_code(), 512u);
}

}  // namespace
