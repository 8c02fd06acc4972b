// INCLUDE: pages of a skin directory rendered inside others with their arguments, and the
// limits: missing pages, names that would leave the skin, and includes nested without end.

#include <gtest/gtest.h>

#include <string>

#include "wssp_test_support.h"

namespace {

using namespace wssp_test;
using test_support::TempDir;

// Tests INCLUDE rendering on a fixture that writes pages into a fresh temporary skin directory and
// installs the handler from SkinPages for it. Each test writes the pages to include, then calls
// render, which loads main.wssp and renders it against variables; a load failure records a test
// failure and yields "". The expected outputs cover arguments, error markers for missing,
// malformed or escaping names, and the include depth limit. The last test uses a handler returning
// no page and checks the message once no handler is set.
class Includes : public ::testing::Test {
protected:
    TempDir skin;
    // Declared after skin because members are built in declaration order and this reads
    // skin.path().
    SkinPages pages{skin.path()};
    HandlerScope scope{pages.handler()};
    cgp::DataSet variables = dictionary_of({{"name", text("World")}, {"list", array_of({text("a"), text("b")})}});

    std::string render(const std::string& main) {
        auto root = cgp::WSSPPage::load(skin.write("main.wssp", main));
        EXPECT_TRUE(root) << main;
        return root ? render_to_string(root.get(), variables) : std::string();
    }
};

TEST_F(Includes, ArgumentsVariablesAndLoopsReachTheIncludedPage) {
    skin.write("head.wssp", "<h1>%%INCLUDEARG(0)%%|%%INCLUDEARG(1)%%|%%INCLUDEARG(5)%%|%%name%%|%%i[]%%</h1>");
    // With arguments ("a", name), INCLUDEARG(5) lies past the two given and renders empty, as does
    // i[] outside a loop: "a|World||World|".
    EXPECT_EQ(render(R"(<!--%%INCLUDE "head.wssp"("a", name)-->)"), "<h1>a|World||World|</h1>");
    // In the loop, i[] is both the sole argument and still visible inside head.wssp, giving
    // "a|||World|a" then the same for "b".
    EXPECT_EQ(render(R"(<!--%%FOREACH i IN list--><!--%%include "head.wssp"(i[])--><!--%%ENDFOR i-->)"),
              "<h1>a|||World|a</h1><h1>b|||World|b</h1>");
}

// An argument is rendered as text: a call or a key gives its own value.
TEST_F(Includes, ArgumentsOfEveryKind) {
    variables = dictionary_of({{"d", dictionary_of({{"k", text("v")}})}, {"s", text("x<y")}});
    skin.write("args.wssp", "%%INCLUDEARG(0)%%|%%INCLUDEARG(1)%%|%%INCLUDEARG(2)%%|%%INCLUDEARG(3)%%|%%INCLUDEARG(4)%%");
    // The dictionary d as an argument renders empty, EXISTS(d) gives YES, and s comes out
    // unescaped as x<y.
    EXPECT_EQ(render(R"(<!--%%INCLUDE "args.wssp"("lit", d.k, EXISTS(d), s, d)-->)"), "lit|v|YES|x<y|");
}

TEST_F(Includes, ArgumentsRestoredAfterNestedInclude) {
    skin.write("inner.wssp", "(%%INCLUDEARG(0)%%)");
    skin.write("outer.wssp", R"([%%INCLUDEARG(0)%%<!--%%INCLUDE "inner.wssp"("in")-->%%INCLUDEARG(0)%%])");
    // After inner returns, outer's argument is back to "out"; at top level INCLUDEARG(0) has no
    // include and renders empty.
    EXPECT_EQ(render(R"(<!--%%INCLUDE "outer.wssp"("out")-->%%INCLUDEARG(0)%%)"), "[out(in)out]");
}

TEST_F(Includes, MissingAndMalformedPagesAreNotFound) {
    // head.wssp is never written, and broken.wssp fails to load: both are expected to render the
    // same not-found marker.
    skin.write("broken.wssp", "%%unclosed");
    std::string html;
    test_support::capture_stdout([&] {
        html = render(R"(<!--%%INCLUDE "head.wssp"-->|<!--%%INCLUDE "broken.wssp"-->)");
    });
    EXPECT_EQ(html, "[ERROR, INCLUDED FILE 'head.wssp' NOT FOUND]|[ERROR, INCLUDED FILE 'broken.wssp' NOT FOUND]");
}

TEST_F(Includes, NamesLeavingTheSkinAreRefusedUnasked) {
    skin.write("secret.wssp", "secret");
    // Refused names are checked against this count to show the handler is never asked for them.
    const int before = pages.call_count();
    EXPECT_EQ(render(R"(<!--%%INCLUDE "../secret.wssp"-->)"), "[ERROR, INCLUDED FILE NAME '../secret.wssp' NOT ALLOWED]");
    EXPECT_EQ(render(R"(<!--%%INCLUDE "/etc/passwd"-->)"), "[ERROR, INCLUDED FILE NAME '/etc/passwd' NOT ALLOWED]");
    EXPECT_EQ(render(R"(<!--%%INCLUDE "a/../../secret.wssp"-->)"),
              "[ERROR, INCLUDED FILE NAME 'a/../../secret.wssp' NOT ALLOWED]");
    EXPECT_EQ(render(R"(<!--%%INCLUDE "..\secret.wssp"-->)"), "[ERROR, INCLUDED FILE NAME '..\\secret.wssp' NOT ALLOWED]");
    EXPECT_EQ(render(R"(<!--%%INCLUDE ""-->)"), "[ERROR, INCLUDED FILE NAME '' NOT ALLOWED]");
    EXPECT_EQ(pages.call_count(), before);
    // "..secret.wssp" only begins with dots and holds no ".." step, so it is asked for and simply
    // not found.
    EXPECT_EQ(render(R"(<!--%%INCLUDE "secret.wssp"-->|<!--%%INCLUDE "..secret.wssp"-->)"),
              "secret|[ERROR, INCLUDED FILE '..secret.wssp' NOT FOUND]");
}

// A page that includes itself stops at the nesting limit instead of exhausting the stack.
TEST_F(Includes, SelfInclusionIsBounded) {
    skin.write("loop.wssp", "(<!--%%INCLUDE \"loop.wssp\"-->)");
    const std::string html = render(R"(<!--%%INCLUDE "loop.wssp"-->)");
    const int depth = cgp::WSSPPage::max_include_depth;
    // Each nested level adds one pair of parentheses: a depth of 3 would give "(((" + marker +
    // ")))".
    EXPECT_EQ(html, std::string(depth, '(') + "[ERROR, INCLUDED FILE 'loop.wssp' NESTED TOO DEEPLY]" +
                        std::string(depth, ')'));
}

TEST_F(Includes, MutualInclusionIsBounded) {
    skin.write("a.wssp", R"(a<!--%%INCLUDE "b.wssp"-->)");
    skin.write("b.wssp", R"(b<!--%%INCLUDE "a.wssp"-->)");
    const std::string html = render(R"(<!--%%INCLUDE "a.wssp"-->)");
    // rfind with position 0 tests only whether html starts with an error marker.
    EXPECT_EQ(html.rfind("[ERROR, INCLUDED FILE '", 0), std::string::npos);
    EXPECT_EQ(html.substr(0, 4), "abab");
    EXPECT_NE(html.find("NESTED TOO DEEPLY]"), std::string::npos);
    // Each level adds one letter, "a" or "b", so the length is the depth plus the marker's length.
    EXPECT_EQ(html.size(), static_cast<std::size_t>(cgp::WSSPPage::max_include_depth) +
                               std::string("[ERROR, INCLUDED FILE 'a.wssp' NESTED TOO DEEPLY]").size());
}

TEST(IncludeHandler, NullPageIsNotFoundAndUnsetHandlerIsReported) {
    TempDir skin;
    auto root = cgp::WSSPPage::load(skin.write("main.wssp", R"(<!--%%INCLUDE "head.wssp"-->)"));
    ASSERT_TRUE(root);
    {
        HandlerScope scope([](const std::string&) -> const cgp::wssp_node* { return nullptr; });
        EXPECT_EQ(render_to_string(root.get(), cgp::DataSet(cgp::type_dictionary)),
                  "[ERROR, INCLUDED FILE 'head.wssp' NOT FOUND]");
    }
    // Once the scope above has ended no handler is installed, and the expected output is the
    // internal-error marker.
    EXPECT_EQ(render_to_string(root.get(), cgp::DataSet(cgp::type_dictionary)),
              "[INTERNAL ERROR, INCLUDE HANDLER NOT SET]");
}

}  // namespace
