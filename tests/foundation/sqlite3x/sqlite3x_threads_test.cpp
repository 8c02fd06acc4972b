// One connection shared by many threads, as the application's request threads share it:
// every error message must be the message of the call that failed in that thread.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sqlite3x/sqlite3x.h"

namespace {

// Each thread n uses its own table, column and missing table, so the error text it expects differs
// from every other thread's.
constexpr int thread_count = 50;
constexpr int rounds = 40;

std::string table_of(int n) { return "t" + std::to_string(n); }

TEST(SharedConnection, EachErrorMessageBelongsToItsOwnCall) {
    sqlite3x::connection db(":memory:");
    for (int n = 0; n < thread_count; ++n) {
        std::string table = table_of(n);
        // Each table has column c<n> marked UNIQUE and already holds 1, so each later insert of 1
        // fails with a message naming this thread's table and column, such as "t7.c7".
        db.execute("CREATE TABLE " + table + "(c" + std::to_string(n) + " INTEGER UNIQUE)");
        db.execute("INSERT INTO " + table + " VALUES(1)");
    }

    std::atomic<int> wrong{0};
    std::atomic<int> checked{0};
    std::vector<std::string> first_wrong(thread_count);
    std::vector<std::thread> threads;
    for (int n = 0; n < thread_count; ++n) {
        threads.emplace_back([&, n] {
            const std::string table = table_of(n);
            const std::string column = "c" + std::to_string(n);
            const std::string missing_message = "no such table: missing" + std::to_string(n);
            const std::string unique_message = "UNIQUE constraint failed: " + table + "." + column;
            auto expect = [&](const std::string& got, const std::string& expected) {
                ++checked;
                // Any thread can find a mismatch, but wrong++ == 0 holds for the first one only,
                // so at most one slot of first_wrong gets text. Each thread writes only its own
                // slot n.
                if (got != expected && wrong++ == 0)
                    first_wrong[n] = "expected \"" + expected + "\", got \"" + got + "\"";
            };
            for (int round = 0; round < rounds; ++round) {
                try {  // fails in prepare
                    // The temporary is built and dropped at once. If building it throws nothing,
                    // the next line compares "(no error)" and so counts a mismatch.
                    sqlite3x::command(db, "SELECT * FROM missing" + std::to_string(n));
                    expect("(no error)", missing_message);
                } catch (const sqlite3x::database_error& e) {
                    expect(e.what(), missing_message);
                }
                // A call that succeeds in between clears the handle's latest error.
                db.query_int("SELECT count(*) FROM " + table);
                try {  // fails in step
                    sqlite3x::command insert(db, "INSERT INTO " + table + " VALUES(?1)");
                    insert.bind_int(1, 1);
                    // Row 1 already exists, so execute() is expected to throw with the UNIQUE
                    // message.
                    insert.execute();
                    expect("(no error)", unique_message);
                } catch (const sqlite3x::database_error& e) {
                    expect(e.what(), unique_message);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Both paths of each try call expect once, so the count is 50 threads × 40 rounds × 2 calls =
    // 4000.
    EXPECT_EQ(checked.load(), thread_count * rounds * 2);
    EXPECT_EQ(wrong.load(), 0);
    // Prints the first mismatch's text, naming the expected and actual messages.
    for (const auto& text : first_wrong)
        if (!text.empty()) ADD_FAILURE() << text;
}

}  // namespace
