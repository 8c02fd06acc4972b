/*
 * Checks the reply helpers from app/smtp_reply.h table by table. ReplyParser takes a reply one
 * line at a time and reports more, done or malformed. enhanced_status reads a class.subject.detail
 * status from the head of the reply text, and refusal_is_no_verdict judges a refusal from its code
 * and that status. harmless escapes control bytes. Each row gets a fresh parser or call and
 * streams its line into the failure message, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/smtp_reply.h"

namespace {

using state = smtp::ReplyParser::state;

// The malformed rows include codes "650" and "260", a leading blank, a continuation whose code
// changes ("250-a" then "550 b") and a text of max_line_length after the code. A bare code may end
// a reply of one line or close a run of continuation lines.
TEST(ReplyParser, WholeRepliesAndMalformedOnes) {
    struct Case {
        std::vector<std::string> lines;
        // The state the final line must give; every earlier line must give more.
        state last;
        // Read only when last is done; malformed rows hold 0, which is never checked.
        unsigned code;  // when done
    };
    const std::vector<Case> cases = {
        {{"250 Ok"}, state::done, 250},
        {{"250"}, state::done, 250},
        {{"220-a", "220-b", "220 c"}, state::done, 220},
        {{"220-a", "220"}, state::done, 220},
        {{"550 5.1.1 unknown"}, state::done, 550},
        {{"120 wait"}, state::done, 120},
        {{"hello"}, state::malformed, 0},
        {{"25"}, state::malformed, 0},
        {{"2500 x"}, state::malformed, 0},
        {{"650 x"}, state::malformed, 0},
        {{"260 x"}, state::malformed, 0},
        {{" 250 x"}, state::malformed, 0},
        {{"250-a", "550 b"}, state::malformed, 0},
        {{"250-a", "x"}, state::malformed, 0},
        {{"250 " + std::string(smtp::max_line_length, 'x')}, state::malformed, 0},
    };
    for (const Case& c : cases) {
        smtp::ReplyParser parser;
        state got = state::more;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            got = parser.add_line(c.lines[i]);
            // ASSERT here leaves the whole test at the first row whose reply ends early, so later
            // rows are not run.
            if (i + 1 < c.lines.size()) {
                ASSERT_EQ(got, state::more) << c.lines[i];
            }
        }
        EXPECT_EQ(got, c.last) << c.lines[0];
        if (c.last == state::done) {
            EXPECT_EQ(parser.code(), c.code);
            // lines() returns each line as given, continuation lines included, so it equals the
            // input.
            EXPECT_EQ(parser.lines(), c.lines);
        }
    }
}

TEST(ReplyParser, LinesOfAReplyAreBounded) {
    smtp::ReplyParser parser;
    // The loop adds max_reply_lines - 1 continuation lines, all accepted. For example, with a
    // limit of 3, two "250-x" lines give more and the third gives malformed.
    for (std::size_t i = 1; i < smtp::max_reply_lines; ++i) ASSERT_EQ(parser.add_line("250-x"), state::more);
    EXPECT_EQ(parser.add_line("250-x"), state::malformed);
    // After reset no lines are kept, so a one-line reply yields exactly one line.
    parser.reset();
    EXPECT_EQ(parser.add_line("221 bye"), state::done);
    EXPECT_EQ(parser.lines().size(), 1u);
}

TEST(EnhancedStatus, ReadFromTheHeadOfTheReplyText) {
    struct Case {
        std::string line;
        std::string status;  // "" for none
        // Checked only when a status is found; the rows without one hold true, which is never
        // read.
        bool about_mailbox_existence;
    };
    // The rows accept "5.7.27" and "5.1.10" but refuse a four-digit detail, a two-part status, an
    // empty part, class 3, a second blank before the status and a character glued after it.
    const std::vector<Case> cases = {
        {"550 5.1.1 <a@b.test>: User unknown", "5.1.1", true},
        {"550-5.1.1 first line", "5.1.1", true},
        {"524 5.2.4 Mailing list expansion problem", "5.2.4", true},
        {"552 5.2.2 Mailbox full", "5.2.2", false},
        {"452 4.2.2 Mailbox full", "4.2.2", false},
        {"552 5.3.1 Mail system full", "5.3.1", false},
        {"550 5.2.1 Mailbox disabled", "5.2.1", true},
        {"550 5.3.2 System not accepting network messages", "5.3.2", true},
        {"554 5.7.1 <unknown[127.0.0.1]>: Client host rejected", "5.7.1", false},
        {"550 5.7.27 Sender address has null MX", "5.7.27", false},
        {"450 4.7.1 Try again later", "4.7.1", false},
        {"553 5.1.8 Bad sender's system address", "5.1.8", false},
        {"550 5.1.7 Bad sender's mailbox address syntax", "5.1.7", false},
        {"550 5.1.10 Recipient address has null MX", "5.1.10", true},
        {"504 5.5.2 <backup>: Helo command rejected", "5.5.2", false},
        {"500 5.5.1 Invalid command", "5.5.1", false},
        {"552 5.5.3 Too many recipients", "5.5.3", false},
        {"501 5.5.4 Invalid command arguments", "5.5.4", false},
        {"550 5.5.0 Requested action not taken: mailbox unavailable", "5.5.0", true},
        {"550 5.4.1 Recipient address rejected: Access denied", "5.4.1", true},
        {"250 2.1.5 Ok", "2.1.5", true},
        {"550 5.7.1", "5.7.1", false},
        {"550 No such user", "", true},
        {"550 3.7.1 not a class", "", true},
        {"550 5.7.1x", "", true},
        {"550 5.71 x", "", true},
        {"550 5.7.1234 x", "", true},
        {"550 5..1 x", "", true},
        {"550  5.7.1 x", "", true},
        {"550 5.7.", "", true},
        {"550", "", true},
    };
    for (const Case& c : cases) {
        const std::optional<smtp::EnhancedStatus> status = smtp::enhanced_status(c.line);
        // A missing status compares as "", so one column covers both outcomes.
        EXPECT_EQ(status ? status->text() : "", c.status) << c.line;
        if (status) {
            EXPECT_EQ(status->about_mailbox_existence(), c.about_mailbox_existence) << c.line;
        }
    }
}

TEST(RefusalIsNoVerdict, ByCodeOrByEnhancedStatus) {
    struct Case {
        std::string line;
        bool no_verdict;
    };
    // In these rows, codes 500 to 504 are no verdict whatever the status. 552 without a status is
    // no verdict, yet "552 5.1.1" is a verdict, and "550 5.5.0 Mailbox unavailable" is one while
    // "550 5.5.2" is not.
    const std::vector<Case> cases = {
        {"500 Syntax error, command unrecognized", true},
        {"501 Syntax error in parameters", true},
        {"502 Command not implemented", true},
        {"503 Bad sequence of commands", true},
        {"504 Command parameter not implemented", true},
        {"503 5.5.0 Improper use of SMTP command pipelining", true},
        {"554 5.7.1 Client host rejected", true},
        {"550 5.5.2 Syntax error", true},
        {"552 5.2.2 Mailbox full", true},
        {"550 5.3.1 Mail system full", true},
        {"552 Requested mail action aborted: exceeded storage allocation", true},
        {"552 5.1.1 User unknown", false},
        {"550 5.2.1 Mailbox disabled", false},
        {"452 4.2.2 Mailbox full", false},
        {"505 Unknown code", false},
        {"550 5.5.0 Mailbox unavailable", false},
        {"550 5.1.1 User unknown", false},
        {"550 User unknown", false},
        {"553 5.1.3 Bad address syntax", false},
        {"450 4.7.1 Try again later", false},
        {"451 Local error", false},
        {"250 2.1.5 Ok", false},
    };
    for (const Case& c : cases) {
        // Every row starts with three digits, which std::stoul needs here; otherwise it would
        // throw.
        const unsigned code = static_cast<unsigned>(std::stoul(c.line.substr(0, 3)));
        EXPECT_EQ(smtp::refusal_is_no_verdict(code, smtp::enhanced_status(c.line)), c.no_verdict) << c.line;
    }
}

TEST(Harmless, ControlBytesAreEscaped) {
    EXPECT_EQ(smtp::harmless("plain text"), "plain text");
    // The explicit length 8 keeps the trailing NUL. CR, LF, ESC, DEL and NUL each become \x
    // followed by two uppercase hex digits.
    EXPECT_EQ(smtp::harmless(std::string("a\rb\nc\x1b\x7f\x00", 8)), "a\\x0Db\\x0Ac\\x1B\\x7F\\x00");
    // Bytes at 0x80 and above are left as they are.
    EXPECT_EQ(smtp::harmless("\xE9t\xE9"), "\xE9t\xE9");  // Latin-1 text stays
}

}  // namespace
