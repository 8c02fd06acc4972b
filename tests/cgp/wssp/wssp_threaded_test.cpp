// Pages loaded once and rendered by two threads at once, sharing the trees, the variables
// and the include handler; each rendering writes what it writes alone. Loads on two threads
// at once are kept apart by the parser.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "wssp_test_support.h"

namespace {

using namespace wssp_test;
using test_support::TempDir;

// Renders per thread: enough overlapping renders for any state shared between them to show up as a
// difference from the single-threaded output.
constexpr int rounds = 300;

TEST(ThreadedRendering, TwoThreadsRenderLoadedPagesAtOnce) {
    TempDir skin;
    // Included once per row with two arguments. INCLUDEARG(0) is written raw and INCLUDEARG(1) is
    // HTML-escaped, so the last row gives "<td>20</td><td>n&lt;19</td>".
    skin.write("row.wssp", "<tr><td>%%INCLUDEARG(0)%%</td><td>%%HTML:INCLUDEARG(1)%%</td></tr>\n");
    const std::string main_path = skin.write(
        "main.wssp",
        "<!--%%FOREACH r IN rows--><!--%%INCLUDE \"row.wssp\"(r[].id, r[].name)-->"
        "<!--%%ENDFOR r--><!--%%ENUMMENU pick DEFAULT d IN colors--> %%DATE:t%% %%EQUALSNOCASE(a AND b)%%");
    SkinPages pages(skin.path());
    auto main_page = cgp::WSSPPage::load(main_path);
    ASSERT_TRUE(main_page);
    // Loaded through the handler before the threads start, so during rendering the handler only
    // finds the stored tree.
    ASSERT_TRUE(pages.page("row.wssp"));  // loaded before the threads start
    // Unset when the test ends, after both threads have joined.
    HandlerScope scope(pages.handler());

    std::vector<cgp::DataSet> rows;
    for (int i = 0; i < 20; ++i)
        rows.push_back(
            dictionary_of({{"id", text(std::to_string(i + 1))}, {"name", text("n<" + std::to_string(i))}}));
    const auto variables = dictionary_of({{"rows", array_of(rows)},
                                          {"pick", text("green")},
                                          {"d", text("none")},
                                          {"colors", array_of({text("red"), text("green")})},
                                          {"t", text("0")},
                                          {"a", text("X")},
                                          {"b", text("x")}});
    // The reference comes from one render before any thread starts. The check that follows makes
    // sure it holds the last row (id 20, name "n<19" escaped), so it cannot be empty.
    const std::string expected = render_to_string(main_page.get(), variables);
    ASSERT_NE(expected.find("<td>20</td><td>n&lt;19</td>"), std::string::npos) << expected;

    // Atomic because both threads count into it.
    std::atomic<int> mismatches{0};
    auto work = [&] {
        for (int i = 0; i < rounds; ++i)
            if (render_to_string(main_page.get(), variables) != expected) ++mismatches;
    };
    std::thread first(work);
    std::thread second(work);
    first.join();
    second.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(ThreadedRendering, LoadsOnTwoThreadsAtOnce) {
    TempDir skin;
    const std::string good = skin.write("good.wssp", "<!--%%IF x-->%%a.b%%<!--%%ELSE-->none<!--%%ENDIF-->");
    // IF and FOREACH with no ENDIF or ENDFOR, so every load of this page must fail and give an
    // empty root.
    const std::string bad = skin.write("bad.wssp", "<!--%%IF x-->%%a.b%%<!--%%FOREACH i IN y-->");
    std::atomic<int> wrong{0};
    auto work = [&](const std::string& path, bool valid) {
        for (int i = 0; i < 100; ++i) {
            auto root = cgp::WSSPPage::load(path);
            if (static_cast<bool>(root) != valid) ++wrong;
        }
    };
    // Keeps what the parser prints about the bad page out of the test output.
    test_support::capture_stdout([&] {
        std::thread first(work, good, true);
        std::thread second(work, bad, false);
        first.join();
        second.join();
    });
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
