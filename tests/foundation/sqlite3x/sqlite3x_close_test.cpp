// Closing and reopening a connection that another thread shares. A successful sqlite3_close
// frees the handle's mutex, so the layer must not hold that mutex across the close; a close
// that comes while another thread's call runs waits for that call, as every call on the
// handle does. SQLite runs on the checking mutexes of sqlite_mutex_checker.h here, which
// count a mutex freed while held and every later use of it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "sqlite3x/sqlite3x.h"
#include "sqlite_mutex_checker.h"
#include "temp_dir.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using sqlite_mutex_checker::checked_mutex;

// A statement that keeps the handle busy for some milliseconds.
constexpr const char* long_statement =
    "WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL SELECT x + 1 FROM c WHERE x < 300000) SELECT count(*) FROM c";

// How the main thread gets the connection closed and open again.
enum class reopen_by { close_then_open, open_on_open };

TEST(ClosingSharedConnection, FreesNoMutexThatIsHeld) {
    ASSERT_TRUE(sqlite_mutex_checker::install());
    Watchdog watchdog(60s);
    test_support::TempDir dir;
    const std::string path = dir / "shared.sqlite";
    sqlite3x::connection db(path);
    db.execute("CREATE TABLE t(x INTEGER)");
    db.execute("INSERT INTO t VALUES(7)");

    for (reopen_by way : {reopen_by::close_then_open, reopen_by::open_on_open}) {
        SCOPED_TRACE(way == reopen_by::close_then_open ? "close, then open" : "open on an open connection");
        const checked_mutex* handle_mutex = sqlite_mutex_checker::last_recursive.load();
        ASSERT_NE(handle_mutex, nullptr);
        std::promise<void> reopened;
        std::shared_future<void> reopened_signal = reopened.get_future().share();
        std::atomic<bool> statement_done{false};
        int value_after = 0;
        std::thread other([&] {
            db.exec(long_statement);
            statement_done = true;
            reopened_signal.wait();  // waits on the connection until it is open again
            value_after = db.query_int("SELECT x FROM t");
        });
        // The close comes while the other thread's statement holds the handle (or, should
        // the statement be over before it is seen, right after it).
        while (!sqlite_mutex_checker::held_elsewhere(handle_mutex) && !statement_done) std::this_thread::yield();
        if (way == reopen_by::close_then_open) {
            db.close();
            db.open(path);
        } else {
            db.open(path);
        }
        reopened.set_value();
        other.join();
        EXPECT_EQ(value_after, 7);
    }
    db.close();
    EXPECT_EQ(sqlite_mutex_checker::fault_count.load(), 0);
}

}  // namespace
