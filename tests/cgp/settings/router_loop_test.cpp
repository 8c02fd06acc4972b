// The router loop: addresses rewritten by the router table pass after pass.

#include <gtest/gtest.h>

#include <string>

#include "cgp/address/address.h"
#include "cgp/parser/parser.h"
#include "cgp/settings/router_loop.h"
#include "cgp/settings/settings_tables.h"
#include "settings_base.h"

namespace {

using cgp::address_pair;

// Log line expected when routing gives up on a loop. In AddressLoopStopsAtPassLimit, "<*@x> =
// *a@x" adds one 'a' to the user on each pass, and the result carries twenty of them, so twenty
// rewrites happen before the loop stops.
const std::string loop_message =
    "* Internal loop into filter's router. If there's no internal loop into Communigate Pro router, please "
    "contact Larkwey.\n";

// A router table from text, the IP table of two address literals, and no default domain.
void set_router(const std::string& text) {
    // Settings are reset first. The server domain is then set before parsing because an entry with
    // no right side takes that domain.
    settings_test::base();
    cgp::router_server_domain = cgp::domain_name();
    // The guard lasts until set_router returns, so the IP table below is filled while both the
    // router lock and the settings lock are held.
    lar::ScopedLock router_guard(cgp::router_mutex());
    cgp::default_domain = "dflt.example";
    cgp::clear_router();
    // A failed ASSERT inside a void helper returns only from the helper. The streamed text shows
    // which router table failed to parse.
    ASSERT_TRUE(cgparser_parse_string(text, cgparser_mode_router)) << text;
    lar::ScopedLock settings_guard(cgp::settings_tables_mutex());
    cgp::ip_domain_table = {{"[10.0.0.1]", "lit.example"}, {"10.0.0.2", "bare.example"}};
    cgp::ip_fallback_domain = "fallback.example";
}

// One routing scenario. The name becomes the test's suffix, so each name must be unique and a
// valid identifier.
struct RouteCase {
    const char* name;
    std::string router;
    address_pair input;
    address_pair expected;
    std::string log;  // everything the routing logs (tracing off)
};

class RouteTest : public testing::TestWithParam<RouteCase> {};

// Capture starts only after set_router, so only the output of route is compared with the case's
// log.
TEST_P(RouteTest, Routes) {
    const RouteCase& c = GetParam();
    set_router(c.router);
    testing::internal::CaptureStdout();
    const address_pair routed = cgp::route(c.input);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log);
    EXPECT_EQ(routed, c.expected);
}

// Worked case StarUpToFinalSuffix: "*.ab" matches "x.ab.y.ab" with the star taking "x.ab.y" up to
// the last ".ab", giving "x.ab.y.done". The next pass turns "*.done" into "x.ab.y.fin". Prefixes
// are compared without case and suffixes exactly, which is why "OLD.COM" stays unrouted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTest,
    testing::Values(
        RouteCase{"NoEntries", "", {"u", "d.com"}, {"u", "d.com"}, ""},
        RouteCase{"EmptyAddress", "<@> = x@y\n", {"", ""}, {"", ""}, ""},
        RouteCase{"EmptyUserIsAtDomain", "<@d.com> = x@y.com\n", {"", "d.com"}, {"x", "y.com"}, ""},
        RouteCase{"ExactAddress", "<john@a.com> = jack@b.com\n", {"john", "a.com"}, {"jack", "b.com"}, ""},
        RouteCase{"UserInEveryDomain", "<john@*> = jack@b.com\n", {"john", "any.org"}, {"jack", "b.com"}, ""},
        RouteCase{"WildcardCarriesPart", "<*@old.com> = *@new.com\n", {"mary", "old.com"}, {"mary", "new.com"}, ""},
        RouteCase{"PrefixMatchIgnoresCase", "<mary@*> = m@*\n", {"MARY", "x.com"}, {"m", "x.com"}, ""},
        RouteCase{"SuffixMatchIsExact", "<*@old.com> = *@new.com\n", {"mary", "OLD.COM"}, {"mary", "OLD.COM"}, ""},
        RouteCase{
            "StarUpToFinalSuffix", "*.ab = *.done\n*.done = *.fin\n", {"u", "x.ab.y.ab"}, {"u", "x.ab.y.fin"}, ""},
        RouteCase{
            "AddressChainPassAfterPass", "<a@x> = b@x\n<b@x> = c@x\n<c@x> = d@x\n", {"a", "x"}, {"d", "x"}, ""},
        RouteCase{"FirstAddressEntryWins",
                  "<u@a.com> = v@b.com\n<u@a.com> = w@c.com\n",
                  {"u", "a.com"},
                  {"v", "b.com"},
                  ""},
        RouteCase{"AddressEntriesBeforeDomainEntries",
                  "a.com = dom.com\n<u@a.com> = v@b.com\n",
                  {"u", "a.com"},
                  {"v", "b.com"},
                  ""},
        RouteCase{"DomainEntryWhenNoAddressMatches",
                  "a.com = dom.com\n<u@a.com> = v@b.com\n",
                  {"w", "a.com"},
                  {"w", "dom.com"},
                  ""},
        RouteCase{"RelayEndsAfterAddressEntry",
                  "<a@x> = b@relay.smtp\nrelay.smtp = other\n",
                  {"a", "x"},
                  {"b", "relay.smtp"},
                  ""},
        RouteCase{"LocalEndsAfterAddressEntry",
                  "<a@x> = b@box.local\nbox.local = other\n",
                  {"a", "x"},
                  {"b", "box.local"},
                  ""},
        RouteCase{"PipeEndsAfterAddressEntry",
                  "<a@x> = b@prog.pipe\nprog.pipe = other\n",
                  {"a", "x"},
                  {"b", "prog.pipe"},
                  ""},
        RouteCase{"AtInDomainEndsAfterAddressEntry", "<a@x> = b@c@d\nc@d = other\n", {"a", "x"}, {"b", "c@d"}, ""},
        RouteCase{
            "DomainEntryResultRoutedAgain", "a.com = b.smtp\n*.smtp = final\n", {"u", "a.com"}, {"u", "final"}, ""},
        RouteCase{"BlacklistedUnpacksUser", "<a@x> = c%d@blacklisted\n", {"a", "x"}, {"c", "d"}, ""},
        RouteCase{"BlacklistedWithoutDomain", "", {"plain", "blacklisted"}, {"plain", "dflt.example"}, ""},
        RouteCase{"AtBlacklistedDropped", "x = v@blacklisted\n", {"a", "x"}, {"a", "v"}, ""},
        RouteCase{"HereCut", "a.com = box.here\n", {"u", "a.com"}, {"u", "box"}, ""},
        RouteCase{"HereInCapitalsKept", "", {"u", "box.HERE"}, {"u", "box.HERE"}, ""},
        RouteCase{
            "AddressLiteral", "lit.example = final.example\n", {"u", "[10.0.0.1]"}, {"u", "final.example"}, ""},
        RouteCase{"AddressLiteralStoredWithoutBrackets", "", {"u", "[10.0.0.2]"}, {"u", "bare.example"}, ""},
        RouteCase{"UnknownAddressLiteralFallsBack",
                  "",
                  {"u", "[10.0.0.3]"},
                  {"u", "fallback.example"},
                  "* No explicitely defined entry found, fallback to fallback.example\n"},
        RouteCase{"RightWildcardOnExactEntry",
                  "<a@x> = b*@y\n",
                  {"a", "x"},
                  {"b*", "y"},
                  "* Invalid router entry (<a@x> = b*@y), check the Router webadmin page of CGPro\n"},
        RouteCase{"RightWildcardOnExactDomainEntry",
                  "a.com = *.b\n",
                  {"u", "a.com"},
                  {"u", "*.b"},
                  "* Invalid router entry (<a.com> = *.b), check the Router webadmin page of CGPro\n"},
        RouteCase{"DomainLoopStopsAtPassLimit",
                  "a.com = b.com\nb.com = a.com\n",
                  {"u", "a.com"},
                  {"u", "a.com"},
                  loop_message},
        RouteCase{"AddressLoopStopsAtPassLimit",
                  "<*@x> = *a@x\n",
                  {"u", "x"},
                  {"u" + std::string(20, 'a'), "x"},
                  loop_message}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// router_depth counts passes, including the last one that finds no entry, and starts again on each
// call. Here a.com→b.com→c.com gives 3, and c.com alone gives 1.
TEST(RouterLoop, PassCounter) {
    set_router("a.com = b.com\nb.com = c.com\n");
    EXPECT_EQ(cgp::route({"u", "a.com"}), (address_pair{"u", "c.com"}));
    EXPECT_EQ(cgp::router_depth, 3u);  // two rewrites and the pass that found nothing
    EXPECT_EQ(cgp::route({"u", "c.com"}), (address_pair{"u", "c.com"}));
    EXPECT_EQ(cgp::router_depth, 1u);
}

TEST(RouterLoop, TraceLines) {
    set_router("<a@x> = b@y.local\n");
    // Tracing is switched off again before the expectation, so a failing comparison cannot leave
    // later tests printing trace lines.
    cgp::router_verbose = true;
    testing::internal::CaptureStdout();
    cgp::route({"a", "x"});
    const std::string output = testing::internal::GetCapturedStdout();
    cgp::router_verbose = false;
    EXPECT_EQ(output,
              "* Entering Router Loop 1\n"
              "* Trying to route a@x\n"
              "* Testing address entry a@x\n"
              "* Matched. Replacing by b@y.local\n");
}

// apply_router_entry rewrites the text in place and returns whether the left pattern matched. On a
// miss the text is unchanged. For "ab*ab" on "abab", the prefix and suffix take all four bytes,
// the star gets "", and the result is "<>".
TEST(RouterLoop, ApplyEntry) {
    struct {
        const char* left;
        const char* right;
        const char* text;
        bool matched;
        const char* result;
    } cases[] = {
        {"ab*", "x", "ABC", true, "x"},
        {"*cd", "x", "abCD", false, "abCD"},    // the suffix is compared exactly
        {"ab*ab", "<*>", "abab", true, "<>"},   // prefix and suffix may not overlap...
        {"ab*ab", "<*>", "aba", false, "aba"},  // ...so a text shorter than both fails
        {"*.x", "*.y", "a.x.x", true, "a.x.y"},
    };
    for (const auto& c : cases) {
        // With is_address 0 these are domain patterns, so no default domain is added. Each
        // unique_ptr frees the pattern that new_router_pattern returned.
        std::unique_ptr<cgp::router_pattern> left(cgp::new_router_pattern(c.left, 0));
        std::unique_ptr<cgp::router_pattern> right(cgp::new_router_pattern(c.right, 0));
        std::string text = c.text;
        EXPECT_EQ(cgp::apply_router_entry(text, left.get(), right.get()), c.matched) << c.left << " " << c.text;
        EXPECT_EQ(text, c.result) << c.left << " " << c.text;
    }
}

// The third argument is the number of bytes ignored at the end of the text. "relay.SMTPxy" with 2
// leaves "relay.SMTP", which ends in ".smtp" ignoring case. With 1, "relay.smtp" leaves
// "relay.smt" and fails.
TEST(RouterLoop, EndsWithNoCase) {
    EXPECT_TRUE(cgp::ends_with_nocase("relay.SMTP", ".smtp", 0));
    EXPECT_TRUE(cgp::ends_with_nocase("relay.SMTPxy", ".smtp", 2));
    EXPECT_FALSE(cgp::ends_with_nocase("relay.smtp", ".smtp", 1));
    // "smtp" is shorter than ".smtp", so it cannot end with it.
    EXPECT_FALSE(cgp::ends_with_nocase("smtp", ".smtp", 0));
    EXPECT_TRUE(cgp::ends_with_nocase("", "", 0));
    // Ignoring 3 bytes of a 2-byte text gives false, even though the suffix is empty.
    EXPECT_FALSE(cgp::ends_with_nocase("ab", "", 3));
}

}  // namespace
