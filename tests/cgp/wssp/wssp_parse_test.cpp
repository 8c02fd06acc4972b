// Page files into trees: the shape of the tree for every construct, keywords in any case,
// malformed pages refused with the parser's error line, and whatever a failed or refused
// load built freed again (the address sanitizer build checks the last point).

#include <gtest/gtest.h>

#include <string>

#include "cgp/parser/parser.h"
#include "timed.h"
#include "wssp_test_support.h"

namespace {

using namespace wssp_test;
using test_support::TempDir;
using test_support::capture_stdout;

// page is the file's text. tree is the expected describe() output for the loaded root.
struct TreeCase {
    const char* name;
    std::string page;
    std::string tree;
};

class PageTrees : public ::testing::TestWithParam<TreeCase> {};

// A page that loads prints nothing, and its root has no parent.
TEST_P(PageTrees, LoadAsExpected) {
    TempDir skin;
    const std::string path = skin.write("page.wssp", GetParam().page);
    std::unique_ptr<cgp::wssp_node> root;
    const std::string printed = capture_stdout([&] { root = cgp::WSSPPage::load(path); });
    EXPECT_EQ(printed, "");
    ASSERT_TRUE(root) << GetParam().page;
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(describe(root.get()), GetParam().tree);
}

// In the expected trees, out[format,expression] holds empty when there is no format. Names and
// unquoted keys are lower-cased, and quoted keys keep their case. A byte order mark is dropped,
// but leaves an empty text node when it is the whole page. Operators appear as op followed by a
// number, as describe prints them.
INSTANTIATE_TEST_SUITE_P(
    Constructs, PageTrees,
    ::testing::Values(
        TreeCase{"Output", "Hello %%name%%!", R"(list[text"Hello ",out[empty,var"name"],text"!"])"},
        TreeCase{"PercentInText", "a%b", R"(list[text"a%b"])"},
        TreeCase{"LinesJoin", "one\r\ntwo\n", "list[text\"one\r\ntwo\n\"]"},
        TreeCase{"HtmlCommentIsText", "<!-- note --><p>x</p>", R"(list[text"<!-- note --><p>x</p>"])"},
        TreeCase{"NearMisses", "<!x<!-x<!--x<!--%x", R"(list[text"<!x<!-x<!--x<!--%x"])"},
        TreeCase{"BlanksOnly", "  \t ", "list[text\"  \t \"]"},
        TreeCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBFHi", R"(list[text"Hi"])"},
        TreeCase{"ByteOrderMarkOnly", "\xEF\xBB\xBF", R"(list[text""])"},
        TreeCase{"NameAndKeyLowerCased", "%%Name.Key%%", R"(list[out[empty,op323[var"name",var"key"]]])"},
        TreeCase{"QuotedKeyKeepsCase", R"(%%x."Key"%%)", R"(list[out[empty,op323[var"x",text"Key"]]])"},
        TreeCase{"OrBindsLoosest", "%%a | b & c%%", R"(list[out[empty,op325[var"a",op324[var"b",var"c"]]]])"},
        TreeCase{"AndBeforeOr", "%%a & b | c%%", R"(list[out[empty,op325[op324[var"a",var"b"],var"c"]]])"},
        TreeCase{"KeyTightest", "%%a & b.c%%", R"(list[out[empty,op324[var"a",op323[var"b",var"c"]]]])"},
        TreeCase{"Parentheses", "%%(a | b) & c%%", R"(list[out[empty,op324[op325[var"a",var"b"],var"c"]]])"},
        TreeCase{"LoopVariable", "%%Item[]%%", R"(list[out[empty,loop"item"]])"},
        TreeCase{"ColonFormat", "%%HTML:x%%", R"(list[out[op332,var"x"]])"},
        TreeCase{"FormatAnyCase", "%%JavaScript:x%%%%index1:i%%", R"(list[out[op339,var"x"],out[op356,var"i"]])"},
        TreeCase{"DatetimePicture", R"(%%DATETIME("^y"):t%%)", R"(list[out[op344[text"^y"],var"t"]])"},
        TreeCase{"LocalDatetimeName", "%%LocalDateTime(short):t%%", R"(list[out[op347[var"short"],var"t"]])"},
        TreeCase{"TruncatedNumber", "%%HTMLTRUNCATED(20):x%%", R"(list[out[op352[num 20],var"x"]])"},
        TreeCase{"SubstList", "%%HTMLSUBST(a, b):x%%", R"(list[out[op353[var"a",var"b"],var"x"]])"},
        TreeCase{"Calls",
                 "%%EXISTS(a)%%%%not(b)%%%%Equals(a AND b)%%%%ISINDEX(n IN i)%%%%ISFIRST(i)%%%%NULL()%%"
                 "%%WEEKDAYS()%%%%WEEKDAYS(x)%%%%INCLUDEARG(2)%%",
                 R"(list[out[empty,op294[var"a"]],out[empty,op296[var"b"]],out[empty,op297[var"a",var"b"]],)"
                 R"(out[empty,op299[var"n",var"i"]],out[empty,op300[var"i"]],out[empty,op309],out[empty,op320],)"
                 R"(out[empty,op320[var"x"]],out[empty,op290[num 2]]])"},
        TreeCase{"SettingsCalls", "%%SESSION(id)%%%%settings(\"Lang\")%%",
                 R"(list[out[empty,op323[var"session",var"id"]],out[empty,op323[var"settings",text"Lang"]]])"},
        TreeCase{"Translate", "%%TRANSLATE(x[].k USING d)%%",
                 R"(list[out[empty,op316[op323[loop"x",var"k"],var"d"]]])"},
        TreeCase{"IfElse", "<!--%%IF x-->A<!--%%ELSE-->B<!--%%ENDIF-->",
                 R"(list[if[var"x",list[text"A"],list[text"B"]]])"},
        TreeCase{"IfLowerCase", "<!--%%if x-->A<!--%%endif-->", R"(list[if[var"x",list[text"A"],empty]])"},
        TreeCase{"IfElifElse", "<!--%%If x-->A<!--%%ElIf y-->B<!--%%Else-->C<!--%%EndIf-->",
                 R"(list[if[var"x",list[text"A"],var"y",list[text"B"],list[text"C"]]])"},
        TreeCase{"EmptyBody", "<!--%%IF x--><!--%%ENDIF-->", R"(list[if[var"x",list[text""],empty]])"},
        TreeCase{"DirectiveOverLines", "<!--%%IF\n  x\n-->A<!--%%ENDIF-->",
                 R"(list[if[var"x",list[text"A"],empty]])"},
        TreeCase{"Foreach", "<!--%%FOREACH i IN x-->%%i[]%%<!--%%ENDFOR I-->",
                 R"(list[foreach"i"[var"x",list[out[empty,loop"i"]],empty]])"},
        TreeCase{"ForallEmptyfor", "<!--%%forall i in x-->A<!--%%emptyfor i-->B<!--%%endfor i-->",
                 R"(list[foreach"i"[var"x",list[text"A"],list[text"B"]]])"},
        TreeCase{"Include", R"(<!--%%INCLUDE "head.wssp"("a", "b")-->)",
                 R"(list[include"head.wssp"[text"a",text"b"]])"},
        TreeCase{"IncludeNoArguments", "<!--%%include\t\"Head.wssp\" -->", R"(list[include"Head.wssp"])"},
        TreeCase{"BoolMenu", "<!--%%BOOLMENU x DISPLAY d-->", R"(list[menu369[var"x",empty,empty,var"d"]])"},
        TreeCase{"NumericMenu", "<!--%%NUMERICMENU v IN (1, 2, 3)-->",
                 R"(list[menu365[var"v",list[num 1,num 2,num 3]]])"},
        TreeCase{"EnumMenuFull", "<!--%%enummenu v default d in c display t-->",
                 R"(list[menu368[var"v",var"c",var"d",var"t"]])"},
        TreeCase{"MailboxMenu", "<!--%%MAILBOXMENU v IN m NOINBOX-->",
                 R"(list[menu370[var"v",var"m",empty,text"NOINBOX"]])"},
        TreeCase{"DaytimeMenu", "<!--%%DAYTIMEMENU v DEFAULT d PERIOD 5-->",
                 R"(list[menu371[var"v",num 5,var"d"]])"},
        TreeCase{"CalendarMenu", "<!--%%LOCALCALENDARTIMEMENU v-->", R"(list[menu373[var"v"]])"}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file gives null without printing anything, unlike a syntax error.
TEST(PageLoad, MissingFileGivesNull) {
    TempDir skin;
    std::unique_ptr<cgp::wssp_node> root;
    EXPECT_EQ(capture_stdout([&] { root = cgp::WSSPPage::load(skin.file("absent.wssp")); }), "");
    EXPECT_FALSE(root);
}

// Unlike a page holding only a byte order mark, which gives list[text""], an empty file gives a
// list with no children at all.
TEST(PageLoad, EmptyFileGivesListWithoutChildren) {
    TempDir skin;
    auto root = cgp::WSSPPage::load(skin.write("empty.wssp", ""));
    ASSERT_TRUE(root);
    EXPECT_EQ(describe(root.get()), "list[]");
}

TEST(PageLoad, VerboseNamesTheFile) {
    TempDir skin;
    const std::string path = skin.write("p.wssp", "x");
    // verbose is a static flag, so it is reset at once to keep later tests from printing.
    cgp::WSSPPage::verbose = true;
    const std::string printed = capture_stdout([&] { cgp::WSSPPage::load(path); });
    cgp::WSSPPage::verbose = false;
    EXPECT_EQ(printed, "* WSSPPage: Loading from file " + path + "\n");
}

struct BadCase {
    const char* name;
    std::string page;
    std::string near;  // the error line's token text and position
};

class MalformedPages : public ::testing::TestWithParam<BadCase> {};

// The error line names the file path, then the token and its position.
TEST_P(MalformedPages, RefusedWithErrorLine) {
    TempDir skin;
    const std::string path = skin.write("bad.wssp", GetParam().page);
    std::unique_ptr<cgp::wssp_node> root;
    const std::string printed = capture_stdout([&] { root = cgp::WSSPPage::load(path); });
    EXPECT_FALSE(root);
    EXPECT_EQ(printed, "* while parsing \"" + path + "\" file: syntax error : near " + GetParam().near + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, MalformedPages,
    ::testing::Values(
        BadCase{"PercentBeforeLineEnd", "100%\nnext", R"("%" (0:4))"},
        BadCase{"PercentAtEnd", "100%", R"("%" (0:4))"}, BadCase{"LessThanAtEnd", "a<", R"("<" (0:2))"},
        BadCase{"MisspeltDirective", "x<!--%%IFF_ x--><!--%%ENDIF-->", R"("x" (0:13))"},
        BadCase{"UnknownDirective", "<!--%%WHILE x-->", R"("<" (0:1))"},
        BadCase{"IncludeWithoutBlank", "<!--%%INCLUDE\"a\"-->", R"("<" (0:1))"},
        BadCase{"NameIsNotAFunction", "%%foo(x)%%", R"("(" (0:6))"},
        BadCase{"NumberIsNotAnExpression", "%%5%%", R"("5" (0:3))"}, BadCase{"MissingCloser", "%%x", R"("" (0:3))"},
        BadCase{"MissingDirectiveEnd", "<!--%%IF x A", R"("A" (0:12))"},
        BadCase{"MissingEndif", "<!--%%IF x-->A", R"("" (0:14))"},
        BadCase{"ElseAfterElse", "<!--%%IF x-->A<!--%%ELSE-->B<!--%%ELSE-->C<!--%%ENDIF-->",
                R"("<!--%%ELSE" (0:38))"},
        BadCase{"StrayEndfor", "<!--%%ENDFOR x-->", R"("<!--%%ENDFOR" (0:12))"},
        BadCase{"CalendarMenuTakesNoDefault", "<!--%%CALENDARTIMEMENU v DEFAULT d-->", R"("DEFAULT" (0:32))"},
        BadCase{"MenuOptionsOutOfOrder", "<!--%%ENUMMENU v IN c DEFAULT d-->", R"("DEFAULT" (0:29))"},
        BadCase{"TranslateOfString", R"(%%TRANSLATE("x" USING d)%%)", R"(""x"" (0:15))"},
        BadCase{"ErrorOnSecondLine", "ok\n%%x y%%", R"("y" (1:5))"},
        BadCase{"UnterminatedString", "%%\"abc%%", R"(""" (0:3))"}),
    [](const auto& info) { return std::string(info.param.name); });

// The names of a loop must agree; a mismatch is logged by the loop's builder instead of the
// parser's error line.
TEST(PageLoad, MismatchedLoopNamesRefused) {
    TempDir skin;
    struct {
        std::string page;
        std::string log;
    } cases[] = {
        {"<!--%%FOREACH i IN x-->A<!--%%ENDFOR j-->",
         "* while parsing a wssp file: syntax error, mismatching scanner names (i, j)\n"},
        {"<!--%%FOREACH i IN x-->A<!--%%EMPTYFOR k-->B<!--%%ENDFOR i-->",
         "* while parsing a wssp file: syntax error, mismatching scanner names (i, k, i)\n"},
        {"<!--%%FOREACH I IN x-->A<!--%%EMPTYFOR i-->B<!--%%ENDFOR J-->",
         "* while parsing a wssp file: syntax error, mismatching scanner names (i, i, j)\n"},
    };
    for (const auto& c : cases) {
        // The page sits between plain text and is rewritten into the same file for each case.
        const std::string path = skin.write("loop.wssp", "before " + c.page + " after");
        std::unique_ptr<cgp::wssp_node> root;
        EXPECT_EQ(capture_stdout([&] { root = cgp::WSSPPage::load(path); }), c.log) << c.page;
        EXPECT_FALSE(root);
    }
}

// A failed load leaves nothing behind that the next one could trip over.
TEST(PageLoad, LoadAfterFailureIsClean) {
    TempDir skin;
    // bad.wssp ends with an IF and a FOREACH still open. good.wssp must then parse on its own,
    // unaffected by the failed load.
    const std::string bad = skin.write("bad.wssp", "<!--%%IF a-->%%x%%<!--%%FOREACH i IN y-->%%i[]%%");
    const std::string good = skin.write("good.wssp", "<!--%%IF a-->yes<!--%%ENDIF-->");
    capture_stdout([&] { EXPECT_FALSE(cgp::WSSPPage::load(bad)); });
    auto root = cgp::WSSPPage::load(good);
    ASSERT_TRUE(root);
    EXPECT_EQ(describe(root.get()), R"(list[if[var"a",list[text"yes"],empty]])");
}

// Trees too deep to render safely are refused, and taking them apart does not recurse.
TEST(PageLoad, DeepTreeRefused) {
    TempDir skin;
    std::string chain = "a";
    // The chain holds 100001 operands joined by &.
    for (int i = 0; i < 100000; ++i) chain += "&a";
    const std::string path = skin.write("deep.wssp", "%%" + chain + "%%");
    std::unique_ptr<cgp::wssp_node> root;
    const std::string printed = capture_stdout([&] { root = cgp::WSSPPage::load(path); });
    EXPECT_FALSE(root);
    EXPECT_EQ(printed, "* WSSPPage: " + path + " is nested too deeply\n");

    std::string shallow = "a";
    // This runs max_tree_depth - 10 iterations, leaving the chain somewhat under the limit, so the
    // page must still load.
    for (std::size_t i = 0; i + 10 < cgp::WSSPPage::max_tree_depth; ++i) shallow += "&a";
    EXPECT_TRUE(cgp::WSSPPage::load(skin.write("ok.wssp", "%%" + shallow + "%%")));
}

// A page parsed as text, outside a load, is only checked: what it built is freed (the address
// sanitizer build would report a leak), whether it parses or not.
TEST(PageParse, TextParseInPageMode) {
    // The return value reports only whether the text parses; no tree is handed back.
    EXPECT_TRUE(cgparser_parse_string("Hello %%name%%<!--%%IF x-->y<!--%%ENDIF-->", cgparser_mode_page));
    EXPECT_TRUE(cgparser_parse_string("", cgparser_mode_page));
    EXPECT_FALSE(cgparser_parse_string("<!--%%IF x-->%%a.b%%<!--%%FOREACH i IN y-->", cgparser_mode_page));
    EXPECT_FALSE(cgparser_parse_string("100%", cgparser_mode_page));
    // Mismatched loop names are logged even when the text is parsed outside a load.
    EXPECT_EQ(capture_stdout([] {
                  EXPECT_FALSE(
                      cgparser_parse_string("<!--%%FOREACH i IN x-->A<!--%%ENDFOR j-->", cgparser_mode_page));
              }),
              "* while parsing a wssp file: syntax error, mismatching scanner names (i, j)\n");
}

// Other languages reaching the empty page build no page node.
TEST(PageLoad, OtherModesBuildNoNodes) {
    // Empty text succeeds in data mode. The data set built from it holds no value.
    EXPECT_TRUE(cgparser_parse_string("", cgparser_mode_data));
    EXPECT_TRUE(cgp::DataSet::from_string("")->is_none());
}

// A page of one long line of text is one token of the scanner and one text node.
TEST(PageLoad, TimeGrowsLinearlyWithTheLengthOfALine) {
    TempDir skin;
    constexpr std::size_t size = 128 * 1024;
    // The phrase is 16 characters long, so make may overshoot n by up to 15. It returns the real
    // length, which load then checks against the text node.
    const auto make = [&](std::size_t n) {
        std::string line;
        while (line.size() < n) line += "Some page text; ";
        skin.write("line.wssp", line);
        return line.size();
    };
    const auto load = [&](std::size_t length) {
        auto root = cgp::WSSPPage::load(skin.file("line.wssp"));
        ASSERT_TRUE(root);
        // The whole line ends up in a single text node under the root.
        ASSERT_EQ(root->children.size(), 1u);
        EXPECT_EQ(root->children.front()->text.size(), length);
    };
    // The growth the helper reports for a fourfold longer line must stay below the linear limit.
    EXPECT_LT(test_support::growth_for_four_times(make, load, size), test_support::linear_growth_limit);
}

TEST(PageTree, SimplifyReplacesSingleItemLists) {
    TempDir skin;
    auto root = cgp::WSSPPage::load(skin.write("p.wssp", "<!--%%IF x-->A<!--%%ELSE-->B%%y%%<!--%%ENDIF-->"));
    ASSERT_TRUE(root);
    // Each list with a single child is replaced by that child, so the IF branch becomes text"A"
    // while the two-item ELSE stays a list. The root keeps its list even though it holds one
    // child.
    root->simplify();
    EXPECT_EQ(describe(root.get()), R"(list[if[var"x",text"A",list[text"B",out[empty,var"y"]]]])");
}

}  // namespace
