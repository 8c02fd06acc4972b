// INCLUDE: pages of a skin directory rendered inside others with their arguments, and the
// limits: missing pages, names that would leave the skin, pages that include themselves and
// includes nested without end.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "watchdog.h"
#include "wssp_test_support.h"

namespace {

using namespace wssp_test;
using test_support::TempDir;

// The members are initialized in declaration order, and that order matters: pages reads
// skin.path() and scope installs the handler of pages. Each test therefore gets a fresh skin
// directory and a handler that lives for the whole test.
class Includes : public ::testing::Test {
protected:
    TempDir skin;
    SkinPages pages{skin.path()};
    HandlerScope scope{pages.handler()};
    cgp::DataSet variables = dictionary_of({{"name", text("World")}, {"list", array_of({text("a"), text("b")})}});

    // Writes main.wssp, then loads and renders it with the fixture's variables. A failed load is
    // recorded by the EXPECT and gives an empty string.
    std::string render(const std::string& main) {
        auto root = cgp::WSSPPage::load(skin.write("main.wssp", main));
        EXPECT_TRUE(root) << main;
        return root ? render_to_string(root.get(), variables) : std::string();
    }
};

TEST_F(Includes, ArgumentsVariablesAndLoopsReachTheIncludedPage) {
    // INCLUDEARG(5) has no argument to read and renders empty. Outside any loop, i[] also renders
    // empty.
    skin.write("head.wssp", "<h1>%%INCLUDEARG(0)%%|%%INCLUDEARG(1)%%|%%INCLUDEARG(5)%%|%%name%%|%%i[]%%</h1>");
    EXPECT_EQ(render(R"(<!--%%INCLUDE "head.wssp"("a", name)-->)"), "<h1>a|World||World|</h1>");
    // The loop variable reaches the included page, so i[] renders a and then b. Arguments beyond
    // the one passed stay empty.
    EXPECT_EQ(render(R"(<!--%%FOREACH i IN list--><!--%%include "head.wssp"(i[])--><!--%%ENDFOR i-->)"),
              "<h1>a|||World|a</h1><h1>b|||World|b</h1>");
}

// An argument is rendered as text: a call or a key gives its own value.
TEST_F(Includes, ArgumentsOfEveryKind) {
    variables = dictionary_of({{"d", dictionary_of({{"k", text("v")}})}, {"s", text("x<y")}});
    skin.write("args.wssp",
               "%%INCLUDEARG(0)%%|%%INCLUDEARG(1)%%|%%INCLUDEARG(2)%%|%%INCLUDEARG(3)%%|%%INCLUDEARG(4)%%");
    // Traced: "lit" gives lit, d.k gives v, EXISTS(d) gives YES, and s gives x<y with no escaping.
    // The dictionary d renders as nothing.
    EXPECT_EQ(render(R"(<!--%%INCLUDE "args.wssp"("lit", d.k, EXISTS(d), s, d)-->)"), "lit|v|YES|x<y|");
}

TEST_F(Includes, ArgumentsRestoredAfterNestedInclude) {
    skin.write("inner.wssp", "(%%INCLUDEARG(0)%%)");
    skin.write("outer.wssp", R"([%%INCLUDEARG(0)%%<!--%%INCLUDE "inner.wssp"("in")-->%%INCLUDEARG(0)%%])");
    // Once the inner include returns, argument 0 is "out" again. The INCLUDEARG(0) after the
    // include, outside any include, renders empty.
    EXPECT_EQ(render(R"(<!--%%INCLUDE "outer.wssp"("out")-->%%INCLUDEARG(0)%%)"), "[out(in)out]");
}

TEST_F(Includes, MissingAndMalformedPagesAreNotFound) {
    skin.write("broken.wssp", "%%unclosed");
    std::string html;
    // The syntax error that broken.wssp prints is captured so it stays out of the test log.
    test_support::capture_stdout(
        [&] { html = render(R"(<!--%%INCLUDE "head.wssp"-->|<!--%%INCLUDE "broken.wssp"-->)"); });
    // head.wssp was never written in this fresh skin. A page that fails to parse is reported the
    // same way as a missing one.
    EXPECT_EQ(html, "[ERROR, INCLUDED FILE 'head.wssp' NOT FOUND]|[ERROR, INCLUDED FILE 'broken.wssp' NOT FOUND]");
}

TEST_F(Includes, NamesLeavingTheSkinAreRefusedUnasked) {
    skin.write("secret.wssp", "secret");
    // Comparing this count again at the end shows that no refused name ever reaches the handler.
    const int before = pages.call_count();
    EXPECT_EQ(render(R"(<!--%%INCLUDE "../secret.wssp"-->)"),
              "[ERROR, INCLUDED FILE NAME '../secret.wssp' NOT ALLOWED]");
    EXPECT_EQ(render(R"(<!--%%INCLUDE "/etc/passwd"-->)"), "[ERROR, INCLUDED FILE NAME '/etc/passwd' NOT ALLOWED]");
    EXPECT_EQ(render(R"(<!--%%INCLUDE "a/../../secret.wssp"-->)"),
              "[ERROR, INCLUDED FILE NAME 'a/../../secret.wssp' NOT ALLOWED]");
    EXPECT_EQ(render(R"(<!--%%INCLUDE "..\secret.wssp"-->)"),
              "[ERROR, INCLUDED FILE NAME '..\\secret.wssp' NOT ALLOWED]");
    EXPECT_EQ(render(R"(<!--%%INCLUDE ""-->)"), "[ERROR, INCLUDED FILE NAME '' NOT ALLOWED]");
    EXPECT_EQ(pages.call_count(), before);
    // "..secret.wssp" holds no path separator, so the name is allowed. It is simply not found.
    EXPECT_EQ(render(R"(<!--%%INCLUDE "secret.wssp"-->|<!--%%INCLUDE "..secret.wssp"-->)"),
              "secret|[ERROR, INCLUDED FILE '..secret.wssp' NOT FOUND]");
}

std::string includes_itself(const std::string& name) {
    return "[ERROR, INCLUDED FILE '" + name + "' INCLUDES ITSELF]";
}

// A page that is still being rendered around an include is refused there, wherever it comes
// back; under the depth limit alone a page that includes itself k times renders k^16 times.
TEST_F(Includes, CyclesAreRefusedPromptly) {
    // pages[0] is main.wssp and is written by render; the other pages are written beforehand. html
    // is the expected output.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> pages;  // main.wssp first
        std::string html;
    };
    const std::string self3 = includes_itself("self3.wssp");
    const std::string self4 = includes_itself("self4.wssp");
    const std::string a = includes_itself("a.wssp");
    const std::string c = includes_itself("c.wssp");
    const Case cases[] = {
        {"SelfThreeTimes",
         {{"main.wssp", R"(<!--%%INCLUDE "self3.wssp"-->)"},
          {"self3.wssp", R"((<!--%%INCLUDE "self3.wssp"-->,<!--%%INCLUDE "self3.wssp"-->,)"
                         R"(<!--%%INCLUDE "self3.wssp"-->))"}},
         "(" + self3 + "," + self3 + "," + self3 + ")"},
        {"SelfFourTimes",
         {{"main.wssp", R"(<!--%%INCLUDE "self4.wssp"-->)"},
          {"self4.wssp", R"(<!--%%INCLUDE "self4.wssp"--><!--%%INCLUDE "self4.wssp"-->)"
                         R"(<!--%%INCLUDE "self4.wssp"--><!--%%INCLUDE "self4.wssp"-->)"}},
         self4 + self4 + self4 + self4},
        {"TwoPages",
         {{"main.wssp", R"(<!--%%INCLUDE "a.wssp"-->)"},
          {"a.wssp", R"(a<!--%%INCLUDE "b.wssp"-->)"},
          {"b.wssp", R"(b<!--%%INCLUDE "a.wssp"-->)"}},
         "ab" + a},
        {"TwoPagesTwiceEach",
         {{"main.wssp", R"(<!--%%INCLUDE "c.wssp"-->)"},
          {"c.wssp", R"(c{<!--%%INCLUDE "d.wssp"--><!--%%INCLUDE "d.wssp"-->})"},
          {"d.wssp", R"(d(<!--%%INCLUDE "c.wssp"--><!--%%INCLUDE "c.wssp"-->))"}},
         "c{d(" + c + c + ")d(" + c + c + ")}"},
    };
    // Without the cycle check, SelfFourTimes alone would render 4^16 = 4294967296 times. The
    // watchdog bounds the whole loop to ten seconds.
    Watchdog watchdog(std::chrono::seconds(10));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Files from earlier cases stay in the skin, which is harmless because every case uses
        // distinct names.
        for (std::size_t i = 1; i < test.pages.size(); ++i) skin.write(test.pages[i].first, test.pages[i].second);
        EXPECT_EQ(render(test.pages[0].second), test.html);
    }
}

// One page is known by the name an include writes and by the root the handler returns: a
// handler that loads the page afresh for every include, or two names that reach one page,
// or the page the rendering began with, still close a cycle.
TEST(IncludeHandler, CyclesAreFoundByNameAndByPage) {
    TempDir skin;
    const std::string self_path = skin.write("self.wssp", R"(s<!--%%INCLUDE "self.wssp"-->)");
    std::vector<std::unique_ptr<cgp::wssp_node>> loaded;
    // Each loaded root is kept in loaded, so every pointer the handler returns stays valid until
    // the test ends.
    auto load = [&](const std::string& name) {
        loaded.push_back(cgp::WSSPPage::load(skin.file(name)));
        return loaded.back().get();
    };
    const auto nothing = cgp::DataSet(cgp::type_dictionary);
    {
        HandlerScope scope([&](const std::string& name) { return load(name); });
        auto root = cgp::WSSPPage::load(self_path);
        ASSERT_TRUE(root);
        // The root renders s, and the include of self.wssp loads a fresh tree that renders the
        // second s. That tree's own include is then refused by name. loaded.size() of 1 shows the
        // handler ran only once.
        EXPECT_EQ(render_to_string(root.get(), nothing), "ss" + includes_itself("self.wssp"));
        EXPECT_EQ(loaded.size(), 1u);
    }
    {
        skin.write("x.wssp", R"(x<!--%%INCLUDE "y.wssp"-->)");
        const cgp::wssp_node* x = load("x.wssp");
        // The handler returns x for any name. main includes x.wssp and renders x; the include of
        // y.wssp then yields x again. Since x is already being rendered, it is refused, and the
        // error names y.wssp.
        HandlerScope scope([&](const std::string&) { return x; });
        auto root = cgp::WSSPPage::load(skin.write("main.wssp", R"(<!--%%INCLUDE "x.wssp"-->)"));
        ASSERT_TRUE(root);
        EXPECT_EQ(render_to_string(root.get(), nothing), "x" + includes_itself("y.wssp"));
        // Starting the rendering at x itself: the include of y.wssp returns the root being
        // rendered, which is refused the same way.
        EXPECT_EQ(render_to_string(x, nothing), "x" + includes_itself("y.wssp"));
    }
}

// Includes of one page side by side, and in branches of one page, are no cycle.
TEST_F(Includes, SamePageSideBySideRendersEachTime) {
    skin.write("row.wssp", "(%%INCLUDEARG(0)%%)");
    skin.write("mid.wssp", R"([<!--%%INCLUDE "row.wssp"("m1")--><!--%%INCLUDE "row.wssp"("m2")-->])");
    // row.wssp is included four times in a row at top level and twice inside each mid.wssp. Every
    // include renders because none of them is still open when the next begins.
    EXPECT_EQ(render(R"(<!--%%INCLUDE "row.wssp"("1")--><!--%%INCLUDE "row.wssp"("2")-->)"
                     R"(<!--%%INCLUDE "mid.wssp"--><!--%%INCLUDE "mid.wssp"-->)"),
              "(1)(2)[(m1)(m2)][(m1)(m2)]");
}

// A chain of distinct pages stops at the nesting limit instead of exhausting the stack.
TEST_F(Includes, DeepChainIsBounded) {
    const int depth = cgp::WSSPPage::max_include_depth;
    std::string expected;
    // Writes p0 through p(depth + 1), each including the next. p0 to p(depth - 1) render their
    // markers, so depth nested includes succeed, and the include reaching p(depth) is refused.
    // p(depth + 1) is never reached.
    for (int i = 0; i <= depth + 1; ++i) {
        const std::string next = "p" + std::to_string(i + 1) + ".wssp";
        skin.write("p" + std::to_string(i) + ".wssp",
                   "<" + std::to_string(i) + "><!--%%INCLUDE \"" + next + "\"-->");
        if (i < depth) expected += "<" + std::to_string(i) + ">";
        if (i == depth) expected += "[ERROR, INCLUDED FILE 'p" + std::to_string(i) + ".wssp' NESTED TOO DEEPLY]";
    }
    EXPECT_EQ(render(R"(<!--%%INCLUDE "p0.wssp"-->)"), expected);
}

TEST(IncludeHandler, NullPageIsNotFoundAndUnsetHandlerIsReported) {
    TempDir skin;
    auto root = cgp::WSSPPage::load(skin.write("main.wssp", R"(<!--%%INCLUDE "head.wssp"-->)"));
    ASSERT_TRUE(root);
    {
        // A handler that returns null is reported as a missing page.
        HandlerScope scope([](const std::string&) -> const cgp::wssp_node* { return nullptr; });
        EXPECT_EQ(render_to_string(root.get(), cgp::DataSet(cgp::type_dictionary)),
                  "[ERROR, INCLUDED FILE 'head.wssp' NOT FOUND]");
    }
    // Outside the scope no handler is set, so the same root gives the internal error instead.
    EXPECT_EQ(render_to_string(root.get(), cgp::DataSet(cgp::type_dictionary)),
              "[INTERNAL ERROR, INCLUDE HANDLER NOT SET]");
}

}  // namespace
