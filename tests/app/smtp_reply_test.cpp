#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/smtp_reply.h"

namespace {

using state = smtp::ReplyParser::state;

TEST(ReplyParser, WholeRepliesAndMalformedOnes) {
    struct Case {
        std::vector<std::string> lines;
        state last;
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
            if (i + 1 < c.lines.size()) {
                ASSERT_EQ(got, state::more) << c.lines[i];
            }
        }
        EXPECT_EQ(got, c.last) << c.lines[0];
        if (c.last == state::done) {
            EXPECT_EQ(parser.code(), c.code);
            EXPECT_EQ(parser.lines(), c.lines);
        }
    }
}

TEST(ReplyParser, LinesOfAReplyAreBounded) {
    smtp::ReplyParser parser;
    for (std::size_t i = 1; i < smtp::max_reply_lines; ++i) ASSERT_EQ(parser.add_line("250-x"), state::more);
    EXPECT_EQ(parser.add_line("250-x"), state::malformed);
    parser.reset();
    EXPECT_EQ(parser.add_line("221 bye"), state::done);
    EXPECT_EQ(parser.lines().size(), 1u);
}

TEST(EnhancedStatus, ReadFromTheHeadOfTheReplyText) {
    struct Case {
        std::string line;
        std::string status;  // "" for none
        bool about_recipient;
    };
    const std::vector<Case> cases = {
        {"550 5.1.1 <a@b.test>: User unknown", "5.1.1", true},
        {"550-5.1.1 first line", "5.1.1", true},
        {"524 5.2.4 Mailing list expansion problem", "5.2.4", true},
        {"552 5.2.2 Mailbox full", "5.2.2", true},
        {"554 5.7.1 <unknown[127.0.0.1]>: Client host rejected", "5.7.1", false},
        {"550 5.7.27 Sender address has null MX", "5.7.27", false},
        {"450 4.7.1 Try again later", "4.7.1", false},
        {"553 5.1.8 Bad sender's system address", "5.1.8", false},
        {"550 5.1.7 Bad sender's mailbox address syntax", "5.1.7", false},
        {"550 5.1.10 Recipient address has null MX", "5.1.10", true},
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
        EXPECT_EQ(status ? status->text() : "", c.status) << c.line;
        if (status) {
            EXPECT_EQ(status->about_recipient(), c.about_recipient) << c.line;
        }
    }
}

TEST(Harmless, ControlBytesAreEscaped) {
    EXPECT_EQ(smtp::harmless("plain text"), "plain text");
    EXPECT_EQ(smtp::harmless(std::string("a\rb\nc\x1b\x7f\x00", 8)), "a\\x0Db\\x0Ac\\x1B\\x7F\\x00");
    EXPECT_EQ(smtp::harmless("\xE9t\xE9"), "\xE9t\xE9");  // Latin-1 text stays
}

}  // namespace
