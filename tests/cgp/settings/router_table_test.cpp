// The router table: patterns, the router file grammar and the loader.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_stdout.h"
#include "cgp/address/address.h"
#include "cgp/parser/parser.h"
#include "cgp/settings/router_load.h"
#include "cgp/settings/router_loop.h"
#include "cgp/settings/router_table.h"
#include "router_snapshot.h"
#include "settings_base.h"
#include "timed.h"
#include "watchdog.h"

namespace {

using settings_test::describe;
using settings_test::put;
using settings_test::set_mtime;
using strings = std::vector<std::string>;

struct PatternCase {
    const char* name;
    const char* text;
    int is_address;
    const char* default_domain;
    const char* prefix;
    const char* suffix;
    bool wildcard;
};

class PatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, BuildsFromText) {
    const PatternCase& c = GetParam();
    settings_test::base();
    cgp::default_domain = c.default_domain;
    std::unique_ptr<cgp::router_pattern> pattern(cgp::new_router_pattern(c.text, c.is_address));
    EXPECT_EQ(pattern->prefix, c.prefix);
    EXPECT_EQ(pattern->suffix, c.suffix);
    EXPECT_EQ(pattern->wildcard, c.wildcard);
    EXPECT_EQ(pattern->is_address, c.is_address != 0);
    cgp::default_domain.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, PatternTest,
    testing::Values(
        PatternCase{"AddressWithoutDomainGetsEmptyDefault", "Postmaster", 1, "", "postmaster@", "", false},
        PatternCase{"AddressWithoutDomainGetsDefaultLowerCased", "Info", 1, "Dom.Test", "info@dom.test", "", false},
        PatternCase{"LoneStarAddressIsWholeDefaultDomain", "*", 1, "dom.test", "", "@dom.test", true},
        PatternCase{"AddressWildcardLowerCased", "*@EXAMPLE.COM", 1, "", "", "@example.com", true},
        PatternCase{"DomainWildcard", "*.Example.com", 0, "x", "", ".example.com", true},
        PatternCase{"DomainNeverGetsDefault", "host", 0, "dom.test", "host", "", false},
        PatternCase{"EscapedStarIsNoWildcard", "a\\*b", 0, "", "a\\*b", "", false},
        PatternCase{"StarAfterEscapedStarIsWildcard", "a\\**b", 0, "", "a\\*", "b", true},
        PatternCase{"SecondStarStaysInSuffix", "ab*cd*ef", 0, "", "ab", "cd*ef", true},
        PatternCase{"LeadingStarIsWildcard", "*", 0, "", "", "", true}),
    [](const testing::TestParamInfo<PatternCase>& info) { return std::string(info.param.name); });

// Parses a router text into a fresh table, as the loader does with the file.
bool parse_router(const std::string& text) {
    lar::ScopedLock guard(cgp::router_mutex());
    cgp::clear_router();
    return cgparser_parse_string(text, cgparser_mode_router);
}

struct GrammarCase {
    const char* name;
    std::string text;
    bool accepted;
    strings address_entries;
    strings domain_entries;
};

class GrammarTest : public testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTest, ReadsEntries) {
    const GrammarCase& c = GetParam();
    settings_test::base();
    cgp::router_server_domain = cgp::domain_name();  // the loader sets it before parsing; so do the tests
    EXPECT_EQ(parse_router(c.text), c.accepted);
    EXPECT_EQ(describe(cgp::router_address_entries), c.address_entries);
    EXPECT_EQ(describe(cgp::router_domain_entries), c.domain_entries);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, GrammarTest,
    testing::Values(
        GrammarCase{"Empty", "", true, {}, {}},
        GrammarCase{"CommentsAndBlankLines", "; a comment\n\n   \t\n;another = x\n", true, {}, {}},
        GrammarCase{"AddressEntry", "<Postmaster> = Admin@X.com\n", true, {"<postmaster@> = admin@x.com"}, {}},
        GrammarCase{"AddressWildcard", "<*@EXAMPLE.COM> = all@x", true, {"<*@example.com> = all@x"}, {}},
        GrammarCase{"DomainWildcard", "*.Example.COM = relay.smtp\n", true, {}, {"*.example.com = relay.smtp"}},
        GrammarCase{"MissingRightSideIsServerDomain", "a.com =\n", true, {}, {"a.com = main.example"}},
        GrammarCase{"LastLineWithoutLineBreak",
                    "a.com = b.com ; note\nc.com = d.com",
                    true,
                    {},
                    {"a.com = b.com", "c.com = d.com"}},
        GrammarCase{"CarriageReturnsEndLines",
                    "a.com = b.com\r\nc.com = d.com\rx = y",
                    true,
                    {},
                    {"a.com = b.com", "c.com = d.com", "x = y"}},
        GrammarCase{
            "KindPrefixDropped", "Mail: a.com = b.com\nSignal:Mail: c = d\n", true, {}, {"a.com = b.com", "c = d"}},
        GrammarCase{"KindPrefixAfterBlankIsError", " Mail: a.com = b.com\n", false, {}, {}},
        GrammarCase{"QuotedLocalPartKeepsQuotes",
                    "<x> = \"John Smith\"@Y.com\n",
                    true,
                    {"<x@> = \"john smith\"@y.com"},
                    {}},
        GrammarCase{"WordCharacters", "#%()+/-.@[]_{}x\\*y = a\n", true, {}, {"#%()+/-.@[]_{}x\\*y = a"}},
        GrammarCase{"Utf8Word", "\xC3\xBC\xE2\x82\xAC.com = b\n", true, {}, {"\xC3\xBC\xE2\x82\xAC.com = b"}},
        GrammarCase{"ByteOrderMarkAtStart",
                    "\xEF\xBB\xBF"
                    "a = b\n",
                    true,
                    {},
                    {"a = b"}},
        GrammarCase{"ByteOrderMarkBeforeKindPrefix",
                    "\xEF\xBB\xBF"
                    "Mail: a = b\nSignal: c = d\n",
                    true,
                    {},
                    {"a = b", "c = d"}},
        GrammarCase{"ByteOrderMarkAndBlankBeforeKindPrefixIsError",
                    "\xEF\xBB\xBF"
                    " Mail: a = b\n",
                    false,
                    {},
                    {}},
        GrammarCase{"ByteOrderMarkLaterIsError",
                    "a = b\n\xEF\xBB\xBF"
                    "c = d\n",
                    false,
                    {},
                    {"a = b"}},
        GrammarCase{"RightSideInBracketsIsError", "a.com = <b.com>\n", false, {}, {}},
        GrammarCase{"TwoRightSidesIsError", "a.com = b.com c.com\n", false, {}, {}},
        GrammarCase{"SecondEqualsIsError", "a = b = c\n", false, {}, {}},
        GrammarCase{"UnclosedBracketIsError", "<a = b\n", false, {}, {}},
        GrammarCase{"LinesBeforeErrorStay",
                    "a.com = b.com\n\n<c> = d@e\nf.com = !\ng.com = h.com\n",
                    false,
                    {"<c@> = d@e"},
                    {"a.com = b.com"}}),
    [](const testing::TestParamInfo<GrammarCase>& info) { return std::string(info.param.name); });

TEST(RouterTable, PipePattern) {
    std::unique_ptr<cgp::router_pattern> pattern(cgp::new_pipe_pattern("[Prog --x]"));
    EXPECT_EQ(describe(*pattern), "prog --x@pipe");
    std::unique_ptr<cgp::router_pattern> empty(cgp::new_pipe_pattern("[]"));
    EXPECT_EQ(describe(*empty), "@pipe");
    EXPECT_THROW(cgp::new_pipe_pattern("x"), std::out_of_range);
    EXPECT_THROW(cgp::new_pipe_pattern(""), std::out_of_range);
}

// Loads of Settings/Router.data and Settings/Router.settings from the base directory.
class RouterLoad : public testing::Test {
protected:
    void SetUp() override {
        settings_test::base();
        put("Settings/Router.settings", "{ }\n");
        write_router("a.com = b.com\n");
        ASSERT_TRUE(cgp::load_router());
    }
    void TearDown() override {
        settings_test::remove("Settings/Router.data");
        settings_test::remove("Settings/Router.settings");
    }
    // Each write gets a modification time of its own.
    void write_router(const std::string& text) {
        put("Settings/Router.data", text);
        set_mtime("Settings/Router.data", next_time += 10);
    }
    static inline std::time_t next_time = 1000000000;
};

TEST_F(RouterLoad, UnchangedFileIsNotReloaded) {
    put("Settings/Router.data", "x.com = y.com\n");
    set_mtime("Settings/Router.data", next_time);  // new content, same time: not seen
    EXPECT_FALSE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"a.com = b.com"});
    write_router("x.com = y.com\n");
    EXPECT_TRUE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"x.com = y.com"});
    EXPECT_EQ(cgp::router_data_stamp.seconds, next_time);
}

// A rewrite within the second of the last load is read again: told by its size, or, at the
// same size, by the nanoseconds of its time. Only a file unchanged in both is not.
TEST_F(RouterLoad, RewriteWithinTheSameSecondIsSeen) {
    // As the clock stamps them: two writes, most often within one second.
    put("Settings/Router.data", "p.com = q.com\n");
    ASSERT_TRUE(cgp::load_router());
    put("Settings/Router.data", "p.com = qq.com\n");
    EXPECT_TRUE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"p.com = qq.com"});

    // With the times set: each rewrite in the second of the one before.
    write_router("a.com = b.com\n");
    ASSERT_TRUE(cgp::load_router());
    const struct {
        const char* text;
        long nanoseconds;
        bool loaded;
        const char* entry;
    } rewrites[] = {
        {"x.com = yy.com\n", 0, true, "x.com = yy.com"},     // other size, the same time
        {"x.com = zz.com\n", 500, true, "x.com = zz.com"},   // the same size, other nanoseconds
        {"x.com = ww.com\n", 500, false, "x.com = zz.com"},  // the same size and time: taken as unchanged
    };
    for (const auto& rewrite : rewrites) {
        put("Settings/Router.data", rewrite.text);
        set_mtime("Settings/Router.data", next_time, rewrite.nanoseconds);
        EXPECT_EQ(cgp::load_router(), rewrite.loaded) << rewrite.text;
        EXPECT_EQ(describe(cgp::router_domain_entries), strings{rewrite.entry}) << rewrite.text;
    }
}

// A line ends at LF, CR or CR LF, after a quoted local part as after any other token.
TEST_F(RouterLoad, EveryLineEndEndsAQuotedAddress) {
    for (const std::string end : {"\n", "\r", "\r\n"}) {
        write_router("a.org = \"x\"@b.org" + end + "<c> = \"z y\"@d.org" + end + "e.org = f.org" + end);
        ASSERT_TRUE(cgp::load_router()) << testing::PrintToString(end);
        EXPECT_EQ(describe(cgp::router_domain_entries), (strings{"a.org = \"x\"@b.org", "e.org = f.org"}))
            << testing::PrintToString(end);
        EXPECT_EQ(describe(cgp::router_address_entries), strings{"<c@main.example> = \"z y\"@d.org"})
            << testing::PrintToString(end);
    }
}

// A Router.data or Router.settings whose reads fail, or a FIFO without a writer in their place
// (opening or reading it would wait for ever, with the router lock held): the load fails at
// once and quietly, the table in force stays, and a later load reads the files again.
TEST_F(RouterLoad, FileThatCannotBeReadKeepsTableAndDoesNotWait) {
    using settings_test::unreadable;
    const Watchdog watchdog(std::chrono::seconds(30));
    for (const char* file : {"Settings/Router.data", "Settings/Router.settings"}) {
        for (const unreadable kind : {unreadable::fifo, unreadable::read_error}) {
            write_router("x.com = y.com\n");  // changed, so that the load reads the files
            const std::string saved = test_support::read_file(file);
            settings_test::make_unreadable(file, kind);
            const std::string output = test_support::capture_stdout([] { EXPECT_FALSE(cgp::load_router()); });
            EXPECT_EQ(output, "") << file << ", " << settings_test::name_of(kind);
            EXPECT_EQ(describe(cgp::router_domain_entries), strings{"a.com = b.com"})
                << file << ", " << settings_test::name_of(kind);
            settings_test::remove(file);
            put(file, saved);
        }
    }
    EXPECT_TRUE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"x.com = y.com"});
}

TEST_F(RouterLoad, MissingRouterDataKeepsTable) {
    settings_test::remove("Settings/Router.data");
    EXPECT_FALSE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"a.com = b.com"});
}

TEST_F(RouterLoad, UnreadableSettingsKeepTableAndRetry) {
    settings_test::remove("Settings/Router.settings");
    write_router("x.com = y.com\n");
    EXPECT_FALSE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"a.com = b.com"});
    put("Settings/Router.settings", "{ not closed\n");
    EXPECT_FALSE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"a.com = b.com"});
    put("Settings/Router.settings", "{}\n");
    EXPECT_TRUE(cgp::load_router());  // Router.data did not change again, yet it is read now
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"x.com = y.com"});
}

// An address entry without a domain lies in the default domain, lower-cased like the
// addresses it is matched against.
TEST_F(RouterLoad, DefaultDomain) {
    struct {
        const char* settings;
        const char* expected;
        const char* entry_domain;
    } cases[] = {
        {"{}", "main.example", "main.example"},
        {"{ DomainQualifier = Qual.Example; }", "main.example", "main.example"},
        {"{ DomainQualifier = Qual.Example; ExtendNonQualifiedDomains = no; }", "main.example", "main.example"},
        {"{ DomainQualifier = Qual.Example; ExtendNonQualifiedDomains = YES; }", "Qual.Example", "qual.example"},
        {"{ ExtendNonQualifiedDomains = Yes; }", "main.example", "main.example"},
    };
    for (const auto& c : cases) {
        put("Settings/Router.settings", c.settings);
        write_router("<Postmaster> = boss\n");
        ASSERT_TRUE(cgp::load_router()) << c.settings;
        EXPECT_EQ(cgp::default_domain, c.expected) << c.settings;
        EXPECT_EQ(describe(cgp::router_address_entries),
                  strings{"<postmaster@" + std::string(c.entry_domain) + "> = boss"})
            << c.settings;
        EXPECT_EQ(cgp::route(cgp::split_address("Postmaster")), (cgp::address_pair{"boss", c.entry_domain}))
            << c.settings;
    }
}

TEST_F(RouterLoad, GlobalAliasesComeFirstInEveryDomain) {
    put("Settings/Router.settings",
        "{ DomainQualifier = q.example; ExtendNonQualifiedDomains = yes; GlobalAliases = { Info = Admin; }; }");
    write_router("<x@y> = z@w\n");
    ASSERT_TRUE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_address_entries), (strings{"info@* = admin@q.example", "<x@y> = z@w"}));
    EXPECT_FALSE(cgp::router_address_entries.front()->left->is_address);
}

// Global aliases naming the same user become entries in byte order of their keys as written
// (capitals before small letters), so the first key in that order is the one that matches,
// on every run. With 102 of them, any other order would almost surely put another first.
TEST_F(RouterLoad, GlobalAliasesOfOneUserFollowTheByteOrderOfTheirKeys) {
    std::string aliases;
    strings entries;
    for (int i = 0; i < 100; ++i) {
        const std::string number = std::to_string(1000 + i).substr(1);
        aliases = "\"info@d" + number + ".example\" = t" + number + "; " + aliases;
        entries.push_back("info@* = t" + number + "@main.example");
    }
    aliases += "\"Info@x.example\" = second; INFO = first;";
    entries.insert(entries.begin(), {"info@* = first@main.example", "info@* = second@main.example"});
    entries.push_back("<x@y> = z@w");
    put("Settings/Router.settings", "{ GlobalAliases = { " + aliases + " }; }");
    write_router("<x@y> = z@w\n");
    ASSERT_TRUE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_address_entries), entries);
    EXPECT_EQ(cgp::route({"Info", "any.example"}), (cgp::address_pair{"first", "main.example"}));
}

TEST_F(RouterLoad, TargetsOfExactAddressEntries) {
    write_router("<A> = B@C.com\n<x@y> = q@d.com\n<*@w> = skip@e.com\n<v@w> = any*@f.com\n");
    ASSERT_TRUE(cgp::load_router());
    lar::ScopedLock guard(cgp::router_mutex());
    EXPECT_EQ(cgp::router_targets.size(), 3u);
    EXPECT_EQ(cgp::router_targets["c.com"], (std::set<std::string>{"b"}));
    EXPECT_EQ(cgp::router_targets["d.com"], (std::set<std::string>{"q"}));
    // Only the right side's text before its (invalid) wildcard names the target, which then
    // lies in the default domain.
    EXPECT_EQ(cgp::router_targets["main.example"], (std::set<std::string>{"any"}));
    EXPECT_TRUE(cgp::is_router_target({"b", "c.com"}));
    EXPECT_TRUE(cgp::is_router_target({"q", "d.com"}));
    EXPECT_FALSE(cgp::is_router_target({"skip", "e.com"}));  // wildcard left side
    EXPECT_FALSE(cgp::is_router_target({"any", "f.com"}));   // wildcard right side
    EXPECT_FALSE(cgp::is_router_target({"b", "d.com"}));
}

// A Router.data that cannot be used leaves the table of the last good load in force, and the
// next load tries the file again.
TEST_F(RouterLoad, SyntaxErrorKeepsTableAndReportsPosition) {
    put("Settings/Router.settings", "{ GlobalAliases = { info = boss; }; }");
    write_router("<p@q> = r@s\na.com = b.com\n");
    ASSERT_TRUE(cgp::load_router());
    const cgp::file_stamp good_stamp = cgp::router_data_stamp;
    put("Settings/Router.settings", "{ DomainQualifier = other.example; ExtendNonQualifiedDomains = yes; }");
    write_router("x.com = y.com\n<t> = u@v\nc.com = <d.com>\ne.com = f.com\n");
    const std::string error_line =
        "* while parsing \"Settings/Router.data\" file: syntax error : near \"<\" (2:9)\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        testing::internal::CaptureStdout();
        const bool loaded = cgp::load_router();
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(loaded);
        EXPECT_EQ(output, error_line);
        EXPECT_EQ(describe(cgp::router_address_entries), (strings{"info@* = boss@main.example", "<p@q> = r@s"}));
        EXPECT_EQ(describe(cgp::router_domain_entries), strings{"a.com = b.com"});
        EXPECT_EQ(cgp::default_domain, "main.example");
        EXPECT_EQ(cgp::router_data_stamp, good_stamp);
        EXPECT_TRUE(cgp::is_router_target({"r", "s"}));
        EXPECT_FALSE(cgp::is_router_target({"u", "v"}));
    }
    write_router("x.com = y.com\n");
    EXPECT_TRUE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"x.com = y.com"});
    EXPECT_EQ(cgp::default_domain, "other.example");
}

// A socket where Router.data should be: it exists and has a time, but no one, root included,
// can open it for reading.
TEST_F(RouterLoad, UnreadableRouterDataKeepsTableAndRetries) {
    write_router("<p@q> = r@s\na.com = b.com\n");
    ASSERT_TRUE(cgp::load_router());
    settings_test::remove("Settings/Router.data");
    {
        const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(unix_socket, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "Settings/Router.data");
        const int bound = ::bind(unix_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::close(unix_socket);
        ASSERT_EQ(bound, 0);
    }
    set_mtime("Settings/Router.data", next_time += 10);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cgp::load_router());
    EXPECT_FALSE(cgp::load_router());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(describe(cgp::router_address_entries), strings{"<p@q> = r@s"});
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"a.com = b.com"});
    EXPECT_TRUE(cgp::is_router_target({"r", "s"}));

    settings_test::remove("Settings/Router.data");
    put("Settings/Router.data", "x.com = y.com\n");
    set_mtime("Settings/Router.data", next_time);  // the time of the unreadable file: still read
    EXPECT_TRUE(cgp::load_router());
    EXPECT_EQ(describe(cgp::router_domain_entries), strings{"x.com = y.com"});
    EXPECT_TRUE(describe(cgp::router_address_entries).empty());
}

TEST_F(RouterLoad, ByteOrderMarkBeforeKindPrefixIsSkipped) {
    // The mark at the start of the file leaves the first line at the start of a line, where
    // a record-kind prefix may stand.
    const std::string lines[] = {
        "Mail: a.com = b.com\nc.com = d.com\n",
        "Mail:<x> = y@z\n",
        "Signal:Mail: a.com = b.com\n",
        "a.com = b.com\n",
    };
    for (const std::string& text : lines) {
        write_router(text);
        ASSERT_TRUE(cgp::load_router()) << text;
        const strings address_entries = describe(cgp::router_address_entries);
        const strings domain_entries = describe(cgp::router_domain_entries);
        write_router("\xEF\xBB\xBF" + text);
        const std::string output = test_support::capture_stdout([&] { EXPECT_TRUE(cgp::load_router()) << text; });
        EXPECT_EQ(output, "") << text;
        EXPECT_EQ(describe(cgp::router_address_entries), address_entries) << text;
        EXPECT_EQ(describe(cgp::router_domain_entries), domain_entries) << text;
    }
}

TEST_F(RouterLoad, TimeGrowsLinearlyWithTheLengthOfAWord) {
    constexpr std::size_t size = 128 * 1024;
    const auto make = [this](std::size_t n) {
        std::string word;
        while (word.size() < n) word += "sub-0.Host_1@";
        write_router(word + " = target.example\n");
        return word.size();
    };
    const auto load = [](std::size_t length) {
        ASSERT_TRUE(cgp::load_router());
        lar::ScopedLock guard(cgp::router_mutex());
        ASSERT_EQ(cgp::router_domain_entries.size(), 1u);
        EXPECT_EQ(cgp::router_domain_entries.front()->left->prefix.size(), length);
    };
    EXPECT_LT(test_support::growth_for_four_times(make, load, size), test_support::linear_growth_limit);
}

TEST_F(RouterLoad, EmptyFileEmptiesTable) {
    write_router("");
    EXPECT_TRUE(cgp::load_router());
    EXPECT_TRUE(describe(cgp::router_domain_entries).empty());
    EXPECT_TRUE(describe(cgp::router_address_entries).empty());
}

}  // namespace
