// Arguments that must never reach the server: empty required texts, containers without
// content, and line breaks that would smuggle a second command onto the connection. Each
// refusal sends nothing, and the session goes on with the next command.

#include <functional>

#include "cli_test_support.h"

namespace {

using namespace cli_test;
using cgp::CLI;

// One call the session must refuse: the label shown in the trace, the call made through CLI_CALL,
// and the exact result text expected from it.
struct Refusal {
    const char* name;
    std::function<std::string(CLI&)> call;
    std::string message;
};

// The two refusal texts. The first is for an empty argument or a value of the wrong kind. The
// second is for a CR, LF or NUL byte anywhere in an argument, as the NUL case in the table shows.
const std::string empty_argument = "refused invalid or missing argument";
const std::string line_break = "refused line break in argument";

TEST(CliArguments, RefusedBeforeAnythingIsSent) {
    // The line-break cases cover each kind of argument slot: a required or optional name, an AUTH
    // user, a quoted mailbox, a password, raw data, a whole raw command line, a subscriber address
    // and a module name. An array where a dictionary is wanted counts as invalid, just like an
    // empty one.
    const std::vector<Refusal> refusals = {
        {"name with CR LF", CLI_CALL(delete_account("u1\r\nShutdown")), line_break},
        {"name with LF", CLI_CALL(get_account_settings("u1\nShutdown")), line_break},
        {"name with NUL", CLI_CALL(get_account_settings(std::string("u1\0x", 4))), line_break},
        {"optional name", CLI_CALL(list_accounts("d.com\rShutdown")), line_break},
        {"auth", CLI_CALL(delete_mailbox("u1", "INBOX", "u2\nShutdown")), line_break},
        {"quoted mailbox with CR", CLI_CALL(delete_mailbox("u1", "IN\rBOX", "")), line_break},
        {"password with CR", CLI_CALL(set_account_password("u1", "pw\r")), line_break},
        {"raw data", CLI_CALL(put_web_file("u1", "f", "abc\r\nShutdown")), line_break},
        {"raw line", CLI_CALL(send_command("ListDomains\r\nShutdown")), line_break},
        {"subscriber", CLI_CALL(list("l1", "subscribe", "a@b.c\nShutdown", false, false)), line_break},
        {"module", CLI_CALL(set_module("SMTP\n", value("{a=b;}"))), line_break},
        {"empty account", CLI_CALL(delete_account("")), empty_argument},
        {"empty mailbox", CLI_CALL(get_mailbox_info("u1", "", "")), empty_argument},
        {"empty password", CLI_CALL(set_account_password("u1", "")), empty_argument},
        {"empty dictionary", CLI_CALL(set_account_settings("u1", value("{}"))), empty_argument},
        {"none for a dictionary", CLI_CALL(set_protection(cgp::DataSet())), empty_argument},
        {"array for a dictionary", CLI_CALL(set_group("g", value("(a)"))), empty_argument},
        {"empty array", CLI_CALL(set_account_aliases("u1", value("()"))), empty_argument},
        {"empty skin", CLI_CALL(create_server_skin("")), empty_argument},
    };
    Watchdog watchdog(30s);
    ShortLimits limits;
    // Only ListDomains is scripted after login, so any refused call that still sent a line would
    // stand ahead of it in what the server received.
    Server server(Script::logged_in().expect("ListDomains", "201 (a.com)\r\n").quit());
    {
        std::unique_ptr<CLI> cli = server.open_apop();
        for (const Refusal& refusal : refusals) {
            SCOPED_TRACE(refusal.name);
            // A refusal shows up as the result text "refused " followed by the reason, and the
            // loop goes on with the same session.
            EXPECT_EQ(refusal.call(*cli), refusal.message);
        }
        // After all the refusals the session must still carry a real command and its answer, so
        // none of them may have left a half-written line on the connection.
        EXPECT_EQ(cgp::DataSet::to_string(cli->list_domains()), "(a.com)");
    }
    // The session was destroyed at the end of the block above, so what it sent while closing is
    // part of the lines checked here.
    server.check_lines();
}

// The plain-string form refuses only an empty text. The parsed-value form wants the given type
// with content, so an empty string, "()" and "{}" are refused. An array is refused where a
// dictionary is asked for, and with type_none required even a plain "x" is refused.
TEST(CliArguments, CheckArgument) {
    EXPECT_THROW(CLI::check_argument(std::string()), lar::ProtocolException);
    EXPECT_NO_THROW(CLI::check_argument(std::string("x")));
    struct Case {
        const char* text;
        int type;
        bool accepted;
    };
    for (const Case& c : {Case{"x", cgp::type_string, true}, Case{"\"\"", cgp::type_string, false},
                          Case{"(a)", cgp::type_array, true}, Case{"()", cgp::type_array, false},
                          Case{"{a = b;}", cgp::type_dictionary, true}, Case{"{}", cgp::type_dictionary, false},
                          Case{"(a)", cgp::type_dictionary, false}, Case{"[SGVsbG8=]", cgp::type_data_block, false},
                          Case{"x", cgp::type_none, false}}) {
        SCOPED_TRACE(c.text);
        if (c.accepted)
            EXPECT_NO_THROW(CLI::check_argument(value(c.text), c.type));
        else
            EXPECT_THROW(CLI::check_argument(value(c.text), c.type), lar::ProtocolException);
    }
}

// format_string leaves a bare token such as "abc_1.2" as it is and quotes a text with a blank, or
// an empty one. format_data writes each dictionary entry as "key = value;" and keeps array items
// joined by commas only.
TEST(CliArguments, Formatting) {
    EXPECT_EQ(CLI::format_string("abc_1.2"), "abc_1.2");
    EXPECT_EQ(CLI::format_string("a b"), "\"a b\"");
    EXPECT_EQ(CLI::format_string(""), "\"\"");
    EXPECT_EQ(CLI::format_data(value("{a=(b,c);}")), "{a = (b,c);}");
    EXPECT_EQ(cgp::DataSet::to_string(CLI::parse_data("{a = b;}")), "{a = b;}");
    // needs_quoting also lets "@" and "-" stand bare, as in an address with a suffix.
    EXPECT_FALSE(CLI::needs_quoting("user@d.com-1_2"));
    EXPECT_TRUE(CLI::needs_quoting(""));
    EXPECT_TRUE(CLI::needs_quoting("a b"));
}

}  // namespace
