// Loads from several threads at once get what each would get alone, and handles on shared
// values may be copied and dropped from any thread.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cgp/data/data_set.h"
#include "cgp/parser/parser.h"
#include "temp_dir.h"

using cgp::DataSet;

namespace {

// Builds dictionary text with keys unique to each seed; each value is an array of a quoted string
// with an escape, a bracketed data block and a one-entry dictionary.
std::string settings_text(int seed, int entries) {
    std::string text = "{\n";
    for (int i = 0; i < entries; ++i)
        text += "  Key" + std::to_string(seed) + "_" + std::to_string(i) + " = (\"v" + std::to_string(i) +
                "\\e\", [QUJD], {x = y;});\n";
    return text + "}\n";
}

TEST(DataThreadedTest, ConcurrentLoadsMatchLoadsAlone) {
    test_support::TempDir dir;
    struct Job {
        std::string text;
        std::string path;
        std::string expected;
    };
    std::vector<Job> jobs;
    for (int seed = 0; seed < 4; ++seed) {
        Job job;
        // Odd seeds get an unclosed parenthesis with text trailing after it, so they load as a
        // value that prints as "", as the two assertions below check.
        job.text = seed % 2 == 0 ? settings_text(seed, 200) : "(" + settings_text(seed, 50) + ", broken";
        job.path = dir.write("job" + std::to_string(seed), job.text);
        // The expected text is computed on one thread, before any concurrency starts.
        job.expected = DataSet::to_string(DataSet::from_string(job.text));
        jobs.push_back(job);
    }
    ASSERT_NE(jobs[0].expected, "");
    ASSERT_EQ(jobs[1].expected, "");

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (const Job& job : jobs) {
        threads.emplace_back([&job, &mismatches] {
            for (int round = 0; round < 20; ++round) {
                if (DataSet::to_string(DataSet::from_string(job.text)) != job.expected) ++mismatches;
                // File loads of a broken file print their error line; keep the files good.
                if (!job.expected.empty() && DataSet::to_string(DataSet::from_file(job.path)) != job.expected)
                    ++mismatches;
                // The parser must succeed on good text and fail on broken text; a result equal to
                // "is broken" counts as a mismatch.
                if (cgparser_parse_string(job.text, cgparser_mode_data) == job.expected.empty()) ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(DataThreadedTest, SharedValuesCopiedAndReleasedFromManyThreads) {
    DataSet shared = DataSet::from_string(settings_text(9, 20));
    ASSERT_EQ(shared->type(), cgp::type_dictionary);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread captures its own copy of the handle, so all four share one record tree.
        threads.emplace_back([shared] {
            for (int round = 0; round < 2000; ++round) {
                DataSet copy = shared;
                DataSet entry = copy->entries.at("Key9_3");
                DataSet element = entry->elements[0];
                DataSet holder(cgp::type_array);
                holder->elements.push_back(element);
                holder->elements.push_back(copy);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // After the joins only the main thread's handle remains, so every count raised from the
    // threads was lowered again.
    EXPECT_TRUE(shared.is_unique());
    // The \e escape in the quoted text loads as a newline.
    EXPECT_EQ(shared->entries.at("Key9_3")->elements[0]->text, "v3\n");
}

}  // namespace
