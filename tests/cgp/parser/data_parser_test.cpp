// The shared parser in its data-format mode: what it accepts, the syntax-error line, its
// limits and how it treats its input.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "capture_stdout.h"
#include "cgp/parser/parser.h"
#include "cgp/parser/parser_tokens.h"
#include "temp_dir.h"
#include "watchdog.h"

namespace {

struct ParseCase {
    const char* name;
    std::string text;
    bool accepted;
};

const ParseCase parse_cases[] = {
    {"lone atom", "a", true},
    {"array", "(a, b)", true},
    {"entries without separator", "{a = b c = d}", true},
    {"one semicolon", "a;", true},
    {"two semicolons", "a;;", false},
    {"trailing comma", "a,", false},
    {"adjacent quoted strings", "\"x\" \"y\"", true},
    {"empty text", "", true},
    {"blanks only", " \t ", true},
    {"line breaks only", "\n\r\n", true},
    {"empty array", "()", true},
    {"empty dictionary", "{}", true},
    {"semicolons in array", "(a;, b;)", true},
    {"quoted key", "{\"k\" = v;}", true},
    {"missing value", "{a = }", false},
    {"key without value", "{a}", false},
    {"two values without comma", "a b", false},
    {"quoted value then quoted key", "{a = \"x\" \"y\" = z}", false},
    {"hash digits", "#12", true},
    {"hash letter other than T", "#x", false},
    {"lone hash", "#", false},
    {"hash T with blanks and brackets", "#T2010 01 (x, y]", true},
    {"data block", "[QUJD]", true},
    {"data block with line feed", "[QU\nJD]", true},
    {"data block with blank", "[QU JD]", false},
    {"data block with CR", "[QU\rJD]", false},
    {"empty brackets", "[]", false},
    {"unterminated quote", "\"abc", false},
    {"unknown escape", "\"a\\q\"", false},
    {"escape d d d", "\"a\\dDd\"", true},
    {"escapes", "\"\\e\\E\\n\\N\\r\\R\\t\\T\\0\\\\\\\"\"", true},
    {"raw line break in quotes", "\"a\nb\"", true},
    {"UTF-8 two-byte atom", "\xC3\xA9t\xC3\xA9", true},
    {"UTF-8 three-byte atom", "\xE2\x82\xAC", true},
    {"UTF-8 lead byte alone", "\xC3", false},
    {"UTF-8 four-byte sequence", "\xF0\x9F\x98\x80", false},
    {"byte order mark at start", "\xEF\xBB\xBF(a)", true},
    {"byte order mark later", "a\xEF\xBB\xBF", false},
    {"byte order mark after a blank",
     " \xEF\xBB\xBF"
     "a",
     false},
    {"NUL inside the text", std::string("a\0b", 3), false},
    {"nested", "({a = (1, 2, [QQ==]); b = \"\";}, x)", true},
};

class ParseCaseTest : public ::testing::TestWithParam<ParseCase> {};

// Each row is checked both ways, so a text wrongly accepted fails the case just as a text wrongly
// rejected does.
TEST_P(ParseCaseTest, DataModeAcceptsExactlyTheFormat) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(cgparser_parse_string(c.text, cgparser_mode_data), c.accepted);
}

// Parameter names may hold only letters, digits and underscores, so every other character of the
// case name becomes '_': "UTF-8 lead byte alone" gives "UTF_8_lead_byte_alone", and the case names
// must stay unique after this mapping.
INSTANTIATE_TEST_SUITE_P(Cases, ParseCaseTest, ::testing::ValuesIn(parse_cases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Modes 3 and -1 are no known mode; even the empty text, which data mode accepts, is refused, and
// a broken file in such a mode gives no error line.
TEST(ParserTest, UnknownModesParseNothing) {
    EXPECT_FALSE(cgparser_parse_string("a", static_cast<cgparser_mode>(3)));
    EXPECT_FALSE(cgparser_parse_string("", static_cast<cgparser_mode>(-1)));
    test_support::TempDir dir;
    const std::string path = dir.write("bad", "{a = ");
    EXPECT_EQ(test_support::capture_stdout(
                  [&] { EXPECT_FALSE(cgparser_parse_file(path, static_cast<cgparser_mode>(3))); }),
              "");
}

// Pins the numeric value of each listed token, so reordering or inserting tokens in the list fails
// here.
TEST(ParserTest, TokenNumbersAreFixed) {
    EXPECT_EQ(TK_DATA_ATOM, 258);
    EXPECT_EQ(TK_DATA_BLOCK, 259);
    EXPECT_EQ(TK_COMMA, 273);
    EXPECT_EQ(TK_LINE_END, 279);
    EXPECT_EQ(TK_QUOTED_STRING, 288);
    EXPECT_EQ(TK_FN_INCLUDEARG, 290);
    EXPECT_EQ(TK_FN_KNOWNTIMEZONES, 322);
    EXPECT_EQ(TK_OP_OR, 325);
    EXPECT_EQ(TK_FMT_HTML, 332);
    EXPECT_EQ(TK_FMT_INDEX, 357);
    EXPECT_EQ(TK_DIR_IF, 358);
    EXPECT_EQ(TK_DIR_STRINGMENU, 374);
    EXPECT_EQ(TK_OTHER, 375);
}

// ---- the syntax-error line ----

struct ErrorCase {
    // Label printed with a failing case.
    const char* name;
    // Bytes written to the file.
    std::string content;
    // Text after "file: " in the error line.
    std::string message;
    // Offending token exactly as written in the source, escapes included; empty at end of input.
    std::string near;
    std::string position;
};

// Traced positions: a line break inside quotes adds a column, not a line, so ')' in "\"a\nb\" )"
// ends at 0:7; the three byte-order-mark bytes count three columns, so ')' after them is 0:4; CR
// and LF each start a line, so "a\r\n," ends at 2:1.
const ErrorCase error_cases[] = {
    {"end of input", "{a=b", "syntax error", "", "0:4"},
    {"second line", "a\n)", "syntax error", ")", "1:1"},
    {"indented second line", "(a,\n  b))", "syntax error", ")", "1:5"},
    {"quoted string with line break", "\"a\nb\" )", "syntax error", ")", "0:7"},
    {"quoted token as written", "(a \"q\\e\")", "syntax error", "\"q\\e\"", "0:8"},
    {"byte order mark later", " \xEF\xBB\xBF", "syntax error", "\xEF\xBB\xBF", "0:4"},
    {"byte order mark counts three", "\xEF\xBB\xBF)", "syntax error", ")", "0:4"},
    {"stray byte", "{a = \x01}", "syntax error", "\x01", "0:6"},
    {"CR LF counts two lines", "a\r\n,", "syntax error", "", "2:1"},
};

// All cases reuse the file name "case", each write replacing the last; the output must be exactly
// one line of the form * while parsing "<path>" file: <message> : near "<near>" (<position>).
TEST(ParserTest, FileSyntaxErrorWritesOneLineWithPosition) {
    test_support::TempDir dir;
    for (const ErrorCase& c : error_cases) {
        const std::string path = dir.write("case", c.content);
        bool accepted = true;
        const std::string written = test_support::capture_stdout(
            [&] { accepted = cgparser_parse_file(path, cgparser_mode_data); });
        EXPECT_FALSE(accepted) << c.name;
        EXPECT_EQ(written, "* while parsing \"" + path + "\" file: " + c.message + " : near \"" + c.near + "\" (" +
                               c.position + ")\n")
            << c.name;
    }
}

// A leading byte order mark and a trailing line feed are both accepted, and a good parse writes
// nothing.
TEST(ParserTest, GoodFileWritesNothing) {
    test_support::TempDir dir;
    const std::string path = dir.write("good", "\xEF\xBB\xBF{a = (b, c);\n d = \"e\";}\n");
    EXPECT_EQ(test_support::capture_stdout([&] { EXPECT_TRUE(cgparser_parse_file(path, cgparser_mode_data)); }),
              "");
}

// Unlike the file parse, a failed string parse writes no error line.
TEST(ParserTest, TextParseIsQuiet) {
    EXPECT_EQ(
        test_support::capture_stdout([] { EXPECT_FALSE(cgparser_parse_string("{a = ", cgparser_mode_data)); }), "");
}

// A path that cannot be opened is only a false result, with nothing written.
TEST(ParserTest, MissingFileIsAFailedParse) {
    EXPECT_EQ(test_support::capture_stdout(
                  [] { EXPECT_FALSE(cgparser_parse_file("/nonexistent/file.settings", cgparser_mode_data)); }),
              "");
}

// 10001 nested arrays go past the stack limit; the file parse names it "memory exhausted", and
// rfind at 0 only checks that prefix, leaving the near token and position unpinned.
TEST(ParserTest, NestingBeyondTheStackLimitIsMemoryExhausted) {
    const std::string deep = std::string(10001, '(') + "a" + std::string(10001, ')');
    EXPECT_FALSE(cgparser_parse_string(deep, cgparser_mode_data));
    test_support::TempDir dir;
    const std::string path = dir.write("deep", deep);
    const std::string written = test_support::capture_stdout(
        [&] { EXPECT_FALSE(cgparser_parse_file(path, cgparser_mode_data)); });
    EXPECT_EQ(written.rfind("* while parsing \"" + path + "\" file: memory exhausted : near \"", 0), 0u) << written;

    // Below the limit the stack grows as needed, in both directions of nesting.
    const std::string fits = std::string(4000, '(') + "a" + std::string(4000, ')');
    // 4000 levels of arrays still fit.
    EXPECT_TRUE(cgparser_parse_string(fits, cgparser_mode_data));
    std::string dictionaries;
    // Each "{k = " opens a dictionary whose value is the next level, 3000 deep, closed by 3000
    // braces.
    for (int i = 0; i < 3000; ++i) dictionaries += "{k = ";
    dictionaries += "v";
    for (int i = 0; i < 3000; ++i) dictionaries += "}";
    EXPECT_TRUE(cgparser_parse_string(dictionaries, cgparser_mode_data));
}

// Each text is parsed both from memory and from a file, so both input paths must carry a token
// across their buffer ends.
TEST(ParserTest, LongTokensCrossBufferBoundaries) {
    // Tokens far larger than one read block and than the initial buffer.
    const std::string atom(100000, 'x');
    const std::string quoted = "\"" + std::string(50000, 'y') + "\"";
    std::string blocks = "(";
    for (int i = 0; i < 2000; ++i) blocks += "[QUJD], ";
    blocks += "[" + std::string(40000, 'Q') + "])";
    // A fresh TempDir per text keeps each "long" file separate.
    for (const std::string& text : {atom, quoted, blocks}) {
        EXPECT_TRUE(cgparser_parse_string(text, cgparser_mode_data));
        test_support::TempDir dir;
        EXPECT_TRUE(cgparser_parse_file(dir.write("long", text), cgparser_mode_data));
    }
}

// A file whose reads fail, and paths that are no regular file (whose open or reads could wait
// for ever): in every mode a failed parse without an error line, and the process goes on.
TEST(ParserTest, InputThatCannotBeReadIsAQuietFailedParse) {
    test_support::TempDir dir;
    const std::string fifo = dir.file("fifo");
    // Opening this FIFO for reading with no writer would block, which the parse must not do.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"read error", "/proc/self/mem"},  // a regular file that opens; reading its start fails
        {"directory", dir.path()},
        {"FIFO without writer", fifo},
    };
    // Made before the loop so that its 30-second limit spans every open and read below.
    const Watchdog watchdog(std::chrono::seconds(30));
    for (const auto& c : cases) {
        // The page and router modes must fail just as quietly as data mode on each path.
        for (const cgparser_mode mode : {cgparser_mode_page, cgparser_mode_router, cgparser_mode_data}) {
            bool accepted = true;
            const std::string written = test_support::capture_stdout(
                [&] { accepted = cgparser_parse_file(c.path, mode); });
            EXPECT_FALSE(accepted) << c.name << ", mode " << mode;
            EXPECT_EQ(written, "") << c.name << ", mode " << mode;
        }
    }
    // After all the failures, an ordinary file in the same directory still parses.
    EXPECT_TRUE(cgparser_parse_file(dir.write("good", "(a)"), cgparser_mode_data));
}

// Waits at most five seconds for the child; kills it when it does not end.
int wait_for_child(pid_t child) {
    int status = 0;
    // 500 polls 10 ms apart give the five seconds.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(child, &status, WNOHANG) == child) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    // A killed child returns -1, which the caller's WIFEXITED check does not accept.
    return -1;
}

// Runs in a forked child so that replacing standard input and lowering the descriptor limit leave
// the test process untouched; each failed check exits with its own code from 10 to 16.
TEST(ParserTest, StandardInputIsNeverRead) {
    test_support::TempDir dir;
    const std::string path = dir.write("exists", "{a = b;}");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Standard input holds a valid text that must stay unread.
        int channel[2];
        // The pipe's read end becomes descriptor 0, holding the three bytes "abc".
        if (::pipe(channel) != 0) ::_exit(10);
        if (::write(channel[1], "abc", 3) != 3) ::_exit(11);
        ::close(channel[1]);
        ::dup2(channel[0], 0);
        ::close(channel[0]);
        // Use up every descriptor, so that the file exists but cannot be opened.
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // dup fails once all 64 descriptors are taken, so no later open can succeed.
        while (::dup(0) >= 0) {
        }
        // The file exists but cannot be opened; the parse must fail rather than read standard
        // input instead.
        if (cgparser_parse_file(path, cgparser_mode_data)) ::_exit(12);
        // Text parses, empty or not, read only their text.
        if (!cgparser_parse_string("", cgparser_mode_data)) ::_exit(15);
        // String parses need no descriptor, so they still succeed with none free.
        if (!cgparser_parse_string("(a)", cgparser_mode_data)) ::_exit(16);
        pollfd waiting{0, POLLIN, 0};
        // With a zero timeout, poll returns 1 only if the bytes are still waiting.
        if (::poll(&waiting, 1, 0) != 1) ::_exit(13);
        char left[4] = {};
        // All three bytes must still be unread.
        if (::read(0, left, sizeof left) != 3 || std::string(left, 3) != "abc") ::_exit(14);
        ::_exit(0);
    }
    // Exit status 0 means every check in the child passed.
    const int status = wait_for_child(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ParserTest, EachParseStartsAfresh) {
    // A failed parse leaves nothing behind for the next one, in either entry point.
    EXPECT_FALSE(cgparser_parse_string("(a, \"unterminated", cgparser_mode_data));
    EXPECT_TRUE(cgparser_parse_string("(a)", cgparser_mode_data));
    test_support::TempDir dir;
    const std::string bad = dir.write("bad", "(a,\n\n b");
    const std::string good = dir.write("good", ")");
    const std::string first = test_support::capture_stdout([&] { cgparser_parse_file(bad, cgparser_mode_data); });
    EXPECT_NE(first.find("(2:2)"), std::string::npos) << first;
    const std::string second = test_support::capture_stdout([&] { cgparser_parse_file(good, cgparser_mode_data); });
    // 0:1 for a lone ')' shows the line and column count starts again at zero for each file.
    EXPECT_NE(second.find("near \")\" (0:1)"), std::string::npos) << second;
}

}  // namespace
