/*
 * Checks lar::outline and lar::logline by redirecting std::cout into a string stream for each
 * test. outline writes its text so that it ends in one line feed. logline puts a header on each
 * line: an asterisk, an optional bracketed number and an optional prefix. It also splits the text
 * at CR, LF or CR LF and folds repeats of the same prefixed text into a count. A many-thread test
 * checks that whole lines are never interleaved.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lar/output.h"

namespace {

// Captures what the line classes write to standard output.
class Captured : public ::testing::Test {
protected:
    // Swapping the buffer of std::cout captures everything written through it; the old buffer is
    // kept so TearDown restores it even after a failed expectation.
    void SetUp() override { saved = std::cout.rdbuf(sink.rdbuf()); }
    void TearDown() override { std::cout.rdbuf(saved); }
    std::string take() {
        std::string text = sink.str();
        // Clearing the sink means each check sees only the output written since the previous take.
        sink.str("");
        return text;
    }

    std::ostringstream sink;
    std::streambuf* saved = nullptr;
};

TEST_F(Captured, OutlineEndsWithExactlyOneLineFeed) {
    // Text already ending in a line feed is written unchanged, empty text writes nothing, and
    // other text gets one line feed added.
    lar::outline() << "17 OK\n\n";
    lar::outline() << "";
    lar::outline() << "a\nb";
    EXPECT_EQ(take(), "17 OK\n\na\nb\n");
}

TEST_F(Captured, LoglineHeaders) {
    struct Case {
        std::uint32_t number;
        std::string prefix;
        std::string text;
        std::string expected;
    };
    // A zero number omits the bracketed field. Trailing line breaks are dropped and the rest is
    // split into lines, each with its own header. So "\n\n" gives one empty header line, and empty
    // text still gives one.
    const std::vector<Case> cases = {
        {17, "", "Thread processing done", "* [17] Thread processing done\n"},
        {17, "", "a\nb\n", "* [17] a\n* [17] b\n"},
        {0, "", "\nrest", "* \n* rest\n"},
        {0, "", "\n\n", "* \n"},
        {0, "", "", "* \n"},
        {5, "H1", "both", "* [5] H1: both\n"},
        // Peer text with bare CRs or CR LF pairs cannot start a line without the header.
        {3, "", "a\rb\r\nc", "* [3] a\n* [3] b\n* [3] c\n"},
    };
    for (const Case& c : cases) {
        if (c.prefix.empty())
            lar::logline(c.number) << c.text;
        else
            lar::logline(c.number, c.prefix) << c.text;
        EXPECT_EQ(take(), c.expected) << c.text;
    }
}

TEST_F(Captured, RepeatSuppressionPerPrefix) {
    // Suppression is tracked per prefix, so the Q1 line in between does not end the P1 run. The
    // count printed when P1 changes to "y" covers all four P1 "x" messages, the printed one
    // included.
    for (int i = 0; i < 3; ++i) lar::logline(std::string("P1")) << "x";
    lar::logline(std::string("Q1")) << "x";
    lar::logline(7, "P1") << "x";  // the number plays no part in the comparison
    lar::logline(std::string("P1")) << "y";
    EXPECT_EQ(take(), "* P1: x\n* Q1: x\n* P1: (Last message repeated 4 times)\n* P1: y\n");

    lar::logline(std::string("P2")) << "once";
    lar::logline(std::string("P2")) << "other";
    lar::logline(std::string("P2")) << "other\n";  // differs by a trailing line feed
    EXPECT_EQ(take(), "* P2: once\n* P2: other\n* P2: other\n");

    // Messages without a prefix are never folded, however often they repeat.
    for (int i = 0; i < 3; ++i) lar::logline() << "same";
    EXPECT_EQ(take(), "* same\n* same\n* same\n");
}

TEST_F(Captured, LinesOfManyThreadsNeverMix) {
    std::vector<std::thread> threads;
    for (int t = 1; t <= 50; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                lar::logline(t) << "log line " << i << " of thread " << t;
                lar::outline() << t << " OK \"" << std::string(100, 'x') << '"';
            }
        });
    for (auto& thread : threads) thread.join();
    std::istringstream lines(take());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // An intact line is either a whole log line or a reply whose text after its leading number
        // is exactly the quoted 100-x payload; any interleaving breaks both shapes.
        const bool log = line.rfind("* [", 0) == 0 && line.find(" of thread ") != std::string::npos;
        const bool reply = line == line.substr(0, line.find(' ')) + " OK \"" + std::string(100, 'x') + "\"";
        EXPECT_TRUE(log || reply) << line;
    }
    // The exact count also shows that no line was split in two or merged with another.
    EXPECT_EQ(count, 50 * 200 * 2);
}

}  // namespace
