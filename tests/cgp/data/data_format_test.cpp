// The data-format reader and printer: what a text loads as, how values print, files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "cgp/data/data_printer.h"
#include "cgp/data/data_set.h"
#include "data_builders.h"
#include "temp_dir.h"
#include "timed.h"
#include "watchdog.h"

using cgp::DataSet;
using test_support::array_of;
using test_support::dictionary_of;
using test_support::block_of;

namespace {

// One from_string case: `name` becomes the gtest case name, `text` is parsed, and `type` is the
// expected type of the result.
struct LoadCase {
    const char* name;
    std::string text;
    int type;
    std::string printed;  // to_string of the result; for strings and blocks, their bytes
};

// Expected loads as the reader produces them. Per these rows, a syntax error yields a none value
// rather than a null handle. Of several top-level values only the last is kept ("a, b" gives "b").
// Adjacent quoted pieces join, but only the first is unescaped ("a\e" "b\e" gives "a", line feed,
// "b\e"). A base64 group shorter than four characters yields no bytes.
const LoadCase load_cases[] = {
    {"empty text", "", cgp::type_none, ""},
    {"single blank", " ", cgp::type_none, ""},
    {"atom", "abc", cgp::type_string, "abc"},
    {"number", "12", cgp::type_string, "12"},
    {"hash digits", "#12", cgp::type_string, "12"},
    {"hash T", "#T20100102", cgp::type_string, "#T20100102"},
    {"hash T is unescaped", "#Ta\\eb", cgp::type_string, "#Ta\nb"},
    {"backslash e", "\"\\e\"", cgp::type_string, "\n"},
    {"backslash n", "\"\\n\"", cgp::type_string, "\n"},
    {"backslash t", "\"a\\tb\"", cgp::type_string, "a\tb"},
    {"two backslashes and e", "\"\\\\e\"", cgp::type_string, "\n"},
    {"two backslashes and n", "\"\\\\n\"", cgp::type_string, "\\n"},
    {"escaped quote and NUL", "\"a\\\"b\\0c\"", cgp::type_string, std::string("a\"b\0c", 5)},
    {"adjacent pieces", "\"a\\e\" \"b\\e\"", cgp::type_string, "a\nb\\e"},
    {"adjacent pieces across lines", "\"x\"\n  \"y\"", cgp::type_string, "xy"},
    {"raw line break kept", "\"a\nb\"", cgp::type_string, "a\nb"},
    {"UTF-8 atom", "\xC3\xA9t\xC3\xA9", cgp::type_string, "\xC3\xA9t\xC3\xA9"},
    {"one-element array", "(a)", cgp::type_array, "(a)"},
    {"lone atom", "a", cgp::type_string, "a"},
    {"two top-level values", "a, b", cgp::type_string, "b"},
    {"value then array", "a, (b)", cgp::type_string, "b"},
    {"repeated key", "{k = v; k = w;}", cgp::type_dictionary, "{k = w;}"},
    {"quoted key", "{\"a-b\\e\" = v}", cgp::type_dictionary, "{\"a-b\\e\" = v;}"},
    {"data block", "[QUJD]", cgp::type_data_block, "ABC"},
    {"data block with line feed", "[QU\nJD]", cgp::type_data_block, "ABC"},
    {"data block two bytes", "[QUI=]", cgp::type_data_block, "AB"},
    {"data block one byte", "[QQ==]", cgp::type_data_block, "A"},
    {"data block short group", "[QUJ]", cgp::type_data_block, ""},
    {"data block UTF-8 skipped", "[QU\xC3\xA9JD]", cgp::type_data_block, "ABC"},
    {"syntax error", "{a = }", cgp::type_none, ""},
    {"empty brackets inside", "{b = (y, {c = []}); a = x;}", cgp::type_none, ""},
    {"nested valid", "{b = (y, {c = \"\"}); a = x;}", cgp::type_dictionary, "{a = x;b = (y,{c = \"\";});}"},
    {"empty array", "()", cgp::type_array, "()"},
    {"empty dictionary", "{}", cgp::type_dictionary, "{}"},
};

// Empty fixture; it exists only so that load_cases can drive one parameterized test.
class LoadCaseTest : public ::testing::TestWithParam<LoadCase> {};

// Strings and blocks are compared by their raw bytes, because to_string would quote or re-encode
// them: "[QUJD]" is checked as "ABC", not as "[QUJD]". Other types are compared through to_string.
TEST_P(LoadCaseTest, FromStringLoadsTheValue) {
    const LoadCase& c = GetParam();
    DataSet value = DataSet::from_string(c.text);
    // ASSERT stops the case before a null handle would be dereferenced below.
    ASSERT_FALSE(value.is_null());
    EXPECT_EQ(value->type(), c.type);
    if (c.type == cgp::type_string || c.type == cgp::type_data_block)
        EXPECT_EQ(value->text, c.printed);
    else
        EXPECT_EQ(DataSet::to_string(value), c.printed);
}

// Case names may contain only letters, digits and '_', so every other character becomes '_'. For
// example, "hash T is unescaped" becomes hash_T_is_unescaped. The names must also stay distinct
// after this mapping.
INSTANTIATE_TEST_SUITE_P(Cases, LoadCaseTest, ::testing::ValuesIn(load_cases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             std::string name;
                             // The cast to unsigned char keeps std::isalnum defined for bytes
                             // above 0x7F.
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Only the top-level value takes the given parent; nested values point at cgp::empty_data_set
// instead.
TEST(DataFormatTest, LoadedValuesHaveTheGivenParent) {
    DataSet parent("p");
    DataSet value = DataSet::from_string("{a = (b);}", parent);
    EXPECT_EQ(value->parent().get(), parent.get());
    // Inner values hang from the process-wide empty value.
    EXPECT_EQ(value->entries.at("a")->parent().get(), cgp::empty_data_set.get());
    // Without a parent, a new none value of its own, also for a failed load.
    for (const char* text : {"a", "{", ""}) {
        // "a" succeeds, "{" fails and "" is empty. In all three the parent is a fresh none value,
        // distinct from the shared empty value.
        DataSet loaded = DataSet::from_string(text);
        EXPECT_TRUE(loaded->parent()->is_none());
        EXPECT_NE(loaded->parent().get(), cgp::empty_data_set.get());
    }
    // A failed load still keeps the parent it was given.
    DataSet failed = DataSet::from_string("(", parent);
    EXPECT_EQ(failed->parent().get(), parent.get());
}

// Per these cases, only letters, digits, '.' and '_' stay bare, and the empty string becomes "".
// Both "\n" and "\r\n" print as \e.
TEST(DataFormatTest, QuoteString) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {{"abc", "abc"},
                          {"a.b_C9", "a.b_C9"},
                          {"a-b", "\"a-b\""},
                          {"a@b", "\"a@b\""},
                          {"", "\"\""},
                          {"a\nb", "\"a\\eb\""},
                          {"a\r\nb", "\"a\\eb\""},
                          {"t\tq\"", "\"t\\tq\\\"\""},
                          {"back\\slash", "\"back\\\\slash\""},
                          {std::string("\0", 1), "\"\\0\""},
                          {"with blank", "\"with blank\""}};
    // Streaming c.text names the failing input in the report.
    for (const Case& c : cases) EXPECT_EQ(cgp::quote_string(c.text), c.quoted) << c.text;
}

// In one-line form, none values and empty keys are dropped. Keys print in byte order, so "B"
// (0x42) comes before "b" (0x62) and "b" before "\xE9". An empty block prints as "[====]".
TEST(DataFormatTest, OneLineForm) {
    struct Case {
        const char* name;
        DataSet value;
        std::string printed;
    };
    const Case cases[] = {
        {"string", DataSet("abc"), "abc"},
        {"quoted", DataSet("a-b"), "\"a-b\""},
        {"none", DataSet(cgp::type_none), ""},
        {"unknown type", DataSet(7), ""},
        {"empty array", DataSet(cgp::type_array), "()"},
        {"empty dictionary", DataSet(cgp::type_dictionary), "{}"},
        {"dictionary", dictionary_of({{"b", array_of({DataSet("y"), DataSet("z")})}, {"a", DataSet("x")}}),
         "{a = x;b = (y,z);}"},
        {"empty key left out", dictionary_of({{"", DataSet("x")}, {"k", DataSet("v")}}), "{k = v;}"},
        {"keys in byte order", dictionary_of({{"b", DataSet("1")}, {"B", DataSet("2")}, {"\xE9", DataSet("3")}}),
         "{B = 2;b = 1;\"\xE9\" = 3;}"},
        {"data block", block_of("ABC"), "[QUJD]"},
        {"data block padded", block_of("AB"), "[QUI=]"},
        {"empty data block", block_of(""), "[====]"},
        {"none elements left out", array_of({DataSet("a"), DataSet(cgp::type_none), DataSet("b")}), "(a,b)"},
        {"only none elements", array_of({DataSet(cgp::type_none)}), "()"},
        {"trailing none element", array_of({DataSet("a"), DataSet(cgp::type_none)}), "(a)"},
        {"none entries left out", dictionary_of({{"a", DataSet(cgp::type_none)}, {"b", DataSet("x")}}), "{b = x;}"},
    };
    // Each mismatch is reported with the case's name.
    for (const Case& c : cases) EXPECT_EQ(DataSet::to_string(c.value), c.printed) << c.name;
}

// save_file writes the multi-line form: a leading line break before a dictionary, and two spaces
// of indentation per level.
TEST(DataFormatTest, MultiLineForm) {
    test_support::TempDir dir;
    const std::string path = dir.file("out.settings");
    ASSERT_TRUE(DataSet::save_file(dictionary_of({{"a", DataSet("x")}}), path));
    EXPECT_EQ(test_support::read_file(path), "\n{\n  a = x;\n}");

    ASSERT_TRUE(DataSet::save_file(
        dictionary_of({{"a", DataSet("x")}, {"b", array_of({DataSet("y"), DataSet("z")})}}), path));
    EXPECT_EQ(test_support::read_file(path), "\n{\n  a = x;\n  b = \n  (\n    y,\n    z\n  );\n}");

    // Saving truncates what was there.
    ASSERT_TRUE(DataSet::save_file(DataSet("s"), path));
    // A string is written bare, with no line break, and nothing of the longer earlier content
    // remains.
    EXPECT_EQ(test_support::read_file(path), "s");

    std::ostringstream out;
    // Since "]" is the last character of the result, ChangeLine(2, false) writes a line break plus
    // four spaces (two per level), and ChangeLine(2, true) writes nothing here.
    out << "[" << ChangeLine(2, false) << "]" << ChangeLine(2, true);
    EXPECT_EQ(out.str(), "[\n    ]");
}

// save_file returns false, rather than throwing, when the parent directory is missing or the path
// is itself a directory.
TEST(DataFormatTest, SaveFileThatCannotBeOpened) {
    test_support::TempDir dir;
    EXPECT_FALSE(DataSet::save_file(DataSet("x"), dir.file("missing/out")));
    EXPECT_FALSE(DataSet::save_file(DataSet("x"), dir.path()));
}

// A file's dictionary loads with its keys and text intact, and an optional parent is attached as
// in from_string.
TEST(DataFormatTest, FromFile) {
    test_support::TempDir dir;
    const std::string settings = dir.write("Main.settings",
                                           "{\n  DomainName = Example.COM;\n  Other = (1, 2);\n}\n");
    DataSet value = DataSet::from_file(settings);
    ASSERT_EQ(value->type(), cgp::type_dictionary);
    EXPECT_EQ(value->entries.at("DomainName")->text, "Example.COM");

    DataSet parent("p");
    EXPECT_EQ(DataSet::from_file(settings, parent)->parent().get(), parent.get());

    struct Case {
        const char* name;
        std::string path;
        std::string output;
    };
    // Holds a syntax error, so that case can check the message printed to stdout, which includes
    // the path.
    const std::string broken = dir.write("broken", "{a = ;}");
    const std::string fifo = dir.file("fifo");
    // Opening a FIFO for reading with no writer can block, which is why the loop runs under the
    // watchdog below.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Every failure here must give a none value. Only the syntax error prints anything: a message
    // with the file path and a position.
    const Case none_cases[] = {
        {"missing", dir.file("missing"), ""},
        {"directory", dir.path(), ""},
        {"empty", dir.write("empty", ""), ""},
        {"blank lines", dir.write("blank", "\n \n\t\r\n"), ""},
        {"syntax error", broken, "* while parsing \"" + broken + "\" file: syntax error : near \";\" (0:6)\n"},
        {"read error", "/proc/self/mem", ""},  // opens, but reading its start fails
        {"FIFO without writer", fifo, ""},
    };
    // Bounds the loop at 30 seconds, so a blocking open ends the test instead of hanging it.
    const Watchdog watchdog(std::chrono::seconds(30));
    for (const Case& c : none_cases) {
        // Starting from a string value makes is_none() prove that from_file replaced it.
        DataSet loaded(cgp::type_string);
        // Captures stdout so the printed message can be compared exactly.
        const std::string output = test_support::capture_stdout([&] { loaded = DataSet::from_file(c.path); });
        EXPECT_TRUE(loaded->is_none()) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
    }
}

// verbose is process-wide. The check inside uses EXPECT, not ASSERT, so the reset to false below
// always runs and later tests see quiet output.
TEST(DataFormatTest, VerboseFromFileLogsThePath) {
    test_support::TempDir dir;
    const std::string path = dir.write("v", "x");
    DataSet::verbose = true;
    const std::string output = test_support::capture_stdout(
        [&] { EXPECT_EQ(DataSet::from_file(path)->text, "x"); });
    DataSet::verbose = false;
    EXPECT_EQ(output, "* Dataset: Loading from file " + path + "\n");
}

// 4000 nested arrays must load, print back unchanged and be destroyed at the end of scope without
// crashing.
TEST(DataFormatTest, DeepNestingLoadsPrintsAndFrees) {
    const int depth = 4000;
    const std::string text = std::string(depth, '(') + "a" + std::string(depth, ')');
    DataSet value = DataSet::from_string(text);
    ASSERT_EQ(value->type(), cgp::type_array);
    EXPECT_EQ(DataSet::to_string(value), text);
}

TEST(DataFormatTest, TimeGrowsLinearlyWithTheLengthOfAToken) {
    // Each value is one token of the given size, read from a file or from a text (as the CLI
    // client reads a reply); the scanner's buffer and the string builder's unescaping meet
    // it whole.
    struct Case {
        const char* name;
        std::string opening;
        std::string piece;  // repeated to the size
        std::string closing;
        bool in_file;
        int type;
    };
    const Case cases[] = {
        {"data block in a file", "[", "QUJD", "]", true, cgp::type_data_block},
        {"atom in a file", "", "ab-c.d@e_", "", true, cgp::type_string},
        {"quoted string of escapes in a text", "\"", "x\\e\\\"y\\\\\\tz\\0 ", "\"", false, cgp::type_string},
        {"hash T text in a text", "#T", "2010 01 (x, y] ", "", false, cgp::type_string},
    };
    // 128 KiB, the base size of each token.
    constexpr std::size_t size = 128 * 1024;
    test_support::TempDir dir;
    for (const Case& c : cases) {
        // Appends whole pieces until the text reaches n bytes, so it may run past n by less than
        // one piece. For file cases it rewrites "value" each time and returns that path.
        const auto make = [&](std::size_t n) {
            std::string text = c.opening;
            while (text.size() < n) text += c.piece;
            text += c.closing;
            return c.in_file ? dir.write("value", text) : text;
        };
        // Requiring over 64 KiB of text shows the whole input stayed one token. For example, the
        // "(x, y]" in the #T piece must not end or split the string.
        const auto load = [&](const std::string& text_or_path) {
            const DataSet value = c.in_file ? DataSet::from_file(text_or_path) : DataSet::from_string(text_or_path);
            ASSERT_EQ(value->type(), c.type) << c.name;
            ASSERT_GT(value->text.size(), size / 2) << c.name;
        };
        EXPECT_LT(test_support::growth_for_four_times(make, load, size), test_support::linear_growth_limit)
            << c.name;
    }
}

TEST(DataFormatTest, KeysThatShareTheFormatsHashLoadAndPrintAsFastAsOthers) {
    // 5 x "a" + "F" and 5 x "b" + "A" are both 555, so every key made of these blocks has one
    // value of the format's string hash; keys made of "aF" and "bB" all have different ones.
    const cgp::data_key_hash format_hash;
    // These two checks confirm the premise, so that a difference in time can only come from the
    // collisions.
    ASSERT_EQ(format_hash("aFbAaF"), format_hash("bAbAbA"));
    ASSERT_NE(format_hash("aFbBaF"), format_hash("bBbBbB"));
    // 12 bits give 4096 keys, each made of 12 two-character blocks (24 bytes).
    constexpr int bits = 12;
    constexpr int keys = 1 << bits;
    // The keys in the order the printer sorts them, so that the text prints back as it was.
    const auto dictionary_text = [](const std::string& zero, const std::string& one) {
        std::string text = "{";
        for (int n = 0; n < keys; ++n) {
            for (int bit = bits - 1; bit >= 0; --bit) text += (n >> bit) & 1 ? one : zero;
            text += " = v;";
        }
        return text + "}";
    };
    const std::string colliding = dictionary_text("aF", "bA");
    const std::string ordinary = dictionary_text("aF", "bB");
    const auto load_and_print = [](const std::string& text) {
        const DataSet value = DataSet::from_string(text);
        ASSERT_EQ(value->entries.size(), static_cast<std::size_t>(keys));
        ASSERT_EQ(DataSet::to_string(value), text);
    };
    // Starting at the maximum lets std::min keep the fastest of the rounds.
    auto colliding_time = std::chrono::nanoseconds::max();
    auto ordinary_time = std::chrono::nanoseconds::max();
    // The best CPU time of three rounds reduces the effect of scheduling noise on the ratio.
    for (int round = 0; round < 3; ++round) {
        ordinary_time = std::min(ordinary_time, test_support::cpu_timed([&] { load_and_print(ordinary); }));
        colliding_time = std::min(colliding_time, test_support::cpu_timed([&] { load_and_print(colliding); }));
    }
    // Near-linear tables take about as long for both; a table that chains every colliding key
    // in one bucket takes tens of times as long.
    constexpr double generous_ratio = 4.0;
    // The max with 1 keeps the bound above zero when the ordinary run measures 0 ns.
    EXPECT_LT(static_cast<double>(colliding_time.count()),
              generous_ratio *
                  static_cast<double>(std::max<std::chrono::nanoseconds::rep>(ordinary_time.count(), 1)))
        << "colliding " << colliding_time.count() << " ns, ordinary " << ordinary_time.count() << " ns";
}

}  // namespace
