/*
 * Exercises the sqlite3x wrapper over SQLite: connection runs SQL and one-value queries, command
 * prepares a statement and binds its parameters, and reader steps through the rows. Most tests use
 * a fixture with an in-memory database holding one table with integer, real, text and blob
 * columns; the connection tests open files in a temporary directory. Failures surface as
 * database_error carrying SQLite's own message or a wrapper message such as "nothing to read",
 * "reader is closed" or "database is not open", and bad column indexes as std::out_of_range.
 * Readers made from one command share its statement, which is reset only when the last of them
 * closes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "sqlite3x/sqlite3x.h"
#include "temp_dir.h"

namespace {

using sqlite3x::command;
using sqlite3x::connection;
using sqlite3x::database_error;
using sqlite3x::reader;

// Runs call and returns the message of the database_error it throws.
template <class Call>
std::string error_of(Call call) {
    // Only database_error is caught; any other exception propagates and fails the test, and a call
    // that throws nothing yields a marker text no test expects.
    try {
        call();
    } catch (const database_error& e) {
        return e.what();
    }
    return "(no database_error)";
}

// Each test gets a fresh in-memory database of its own, so rows from one test never reach another.
class Database : public ::testing::Test {
protected:
    void SetUp() override { db.execute("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB)"); }
    connection db{":memory:"};
};

TEST_F(Database, NumberedParametersMayRepeatAndComeInAnyOrder) {
    // ?2 is used twice and before ?1; binding by number fills every use, so with 2 bound r becomes
    // 2 * 1.5 = 3.0.
    command insert(db, "INSERT INTO t(i, s, r) VALUES(?2, ?1, ?2 * 1.5)");
    insert.bind_text(1, std::string("two"));
    insert.bind_int(2, 2);
    insert.execute();
    command select(db, "SELECT i, s, r FROM t WHERE i = ?1 AND s = ?2");
    select.bind_int(1, 2);
    select.bind_text(2, "two", 3);
    reader row = select.execute_reader();
    ASSERT_TRUE(row.next_row());
    EXPECT_EQ(row.column_int(0), 2);
    EXPECT_EQ(row.column_text(1), "two");
    EXPECT_DOUBLE_EQ(row.column_double(2), 3.0);
    EXPECT_FALSE(row.next_row());
}

TEST_F(Database, EveryBindAndColumnKindRoundTrips) {
    // Both strings hold embedded NUL bytes, so they only round-trip if their lengths are carried
    // through rather than found from the first NUL.
    const std::string blob("\0\x01\xff binary", 10);
    const std::string text_with_nul("a\0b", 3);
    // The smallest 64-bit value checks that the full range survives, which a 32-bit path would
    // not.
    const std::int64_t big = std::numeric_limits<std::int64_t>::min();
    command insert(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
    insert.bind_int64(1, big);
    insert.bind_double(2, -0.25);
    insert.bind_text(3, text_with_nul);
    insert.bind_blob(4, blob.data(), static_cast<int>(blob.size()));
    insert.execute();
    // The first insert into a fresh table gets rowid 1, so the third row below gets 3.
    std::int64_t rowid = db.last_insert_rowid();
    EXPECT_EQ(rowid, 1);

    // Bindings stay on the statement between runs, so only column i differs in the second row.
    insert.bind_int(1, -7);  // the other bindings hold for the next run
    insert.execute();
    insert.bind_null(1);
    insert.bind_null(2);
    insert.bind_null(3);
    insert.bind_null(4);
    insert.execute();
    EXPECT_EQ(db.last_insert_rowid(), 3);

    command select(db, "SELECT i, r, s, b FROM t ORDER BY rowid");
    reader row = select.execute_reader();
    ASSERT_TRUE(row.next_row());
    EXPECT_EQ(row.column_int64(0), big);
    EXPECT_DOUBLE_EQ(row.column_double(1), -0.25);
    EXPECT_EQ(row.column_text(2), text_with_nul);
    EXPECT_EQ(row.column_blob(3), blob);
    EXPECT_EQ(row.column_name(3), "b");
    ASSERT_TRUE(row.next_row());
    EXPECT_EQ(row.column_int(0), -7);
    // An integer column read as text comes back as its decimal form.
    EXPECT_EQ(row.column_text(0), "-7") << "an integer column reads as its decimal text";
    EXPECT_EQ(row.column_blob(3), blob);
    ASSERT_TRUE(row.next_row());
    // NULL columns read as zero, 0.0 or empty strings instead of throwing.
    EXPECT_EQ(row.column_int(0), 0);
    EXPECT_EQ(row.column_int64(0), 0);
    EXPECT_EQ(row.column_double(1), 0.0);
    EXPECT_EQ(row.column_text(2), "");
    EXPECT_EQ(row.column_blob(3), "");
    EXPECT_FALSE(row.next_row());
}

TEST_F(Database, ConnectionQueries) {
    db.execute("INSERT INTO t VALUES(42, 2.5, 'it''s', x'00ff')");
    EXPECT_EQ(db.query_int("SELECT i FROM t"), 42);
    // 42 * 4294967296 does not fit in 32 bits, so it checks the 64-bit query and its std::string
    // overload.
    EXPECT_EQ(db.query_int64(std::string("SELECT i * 4294967296 FROM t")), 42 * 4294967296LL);
    EXPECT_DOUBLE_EQ(db.query_double("SELECT r FROM t"), 2.5);
    EXPECT_EQ(db.query_text("SELECT s FROM t"), "it's");
    EXPECT_EQ(db.query_blob("SELECT b FROM t"), std::string("\0\xff", 2));
    // A NULL result reads as 0, while a query with no row at all throws "nothing to read".
    EXPECT_EQ(db.query_int("SELECT NULL"), 0);
    EXPECT_EQ(error_of([&] { db.query_int("SELECT i FROM t WHERE i = 0"); }), "nothing to read");
    EXPECT_EQ(error_of([&] { db.query_text("SELECT s FROM t WHERE 0"); }), "nothing to read");
}

TEST_F(Database, ColumnIndexOutsideTheResultIsOutOfRange) {
    command select(db, "SELECT 1, 2");
    reader row = select.execute_reader();
    ASSERT_TRUE(row.next_row());
    // With two columns only 0 and 1 are valid; 2, a negative index and a far one all throw
    // out_of_range with a fixed message, and the last check shows the reader is still usable
    // afterwards.
    for (int index : {2, -1, 1000}) {
        try {
            row.column_int(index);
            ADD_FAILURE() << "index " << index;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "index out of range");
        }
    }
    EXPECT_THROW(row.column_text(2), std::out_of_range);
    EXPECT_THROW(row.column_blob(-1), std::out_of_range);
    EXPECT_THROW(row.column_name(2), std::out_of_range);
    EXPECT_EQ(row.column_int(1), 2);
}

TEST_F(Database, BindIndexOutsideTheParametersCarriesSqlitesMessage) {
    command insert(db, "INSERT INTO t(i) VALUES(?1)");
    // Parameter numbers start at 1, so 0 fails as well as 2, with SQLite's message.
    EXPECT_EQ(error_of([&] { insert.bind_int(2, 1); }), "column index out of range");
    EXPECT_EQ(error_of([&] { insert.bind_null(0); }), "column index out of range");
}

TEST_F(Database, SqliteMessagesOfFailingCalls) {
    db.execute("CREATE TABLE u(k INTEGER UNIQUE, v TEXT NOT NULL)");
    db.execute("INSERT INTO u VALUES(1, 'a')");
    // Constructing a command prepares its statement, so an unknown table fails right there.
    EXPECT_EQ(error_of([&] { command(db, "SELECT * FROM missing"); }), "no such table: missing");
    EXPECT_EQ(error_of([&] { db.execute("INSERT INTO u VALUES(1, 'b')"); }), "UNIQUE constraint failed: u.k");
    EXPECT_EQ(error_of([&] { db.execute("INSERT INTO u VALUES(2, NULL)"); }), "NOT NULL constraint failed: u.v");
    // exec also reports an error from a later statement in the text.
    EXPECT_EQ(error_of([&] { db.exec("SELECT 1; SELECT * FROM gone"); }), "no such table: gone");
}

// execute runs only the first statement of its text, so one of the two inserts lands; exec runs
// both and returns 0, and the sum 1 + 3 + 4 = 8 confirms which rows exist.
TEST_F(Database, ExecRunsEveryStatementExecuteOnlyTheFirst) {
    db.execute("INSERT INTO t(i) VALUES(1); INSERT INTO t(i) VALUES(2)");
    EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 1);
    EXPECT_EQ(db.exec("INSERT INTO t(i) VALUES(3); INSERT INTO t(i) VALUES(4)"), 0);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 3);
    EXPECT_EQ(db.query_int("SELECT sum(i) FROM t"), 8);
}

// Blank text or text holding only a comment prepares no statement: execute accepts it, a reader
// over it has no rows, and binding fails since there are no parameters.
TEST_F(Database, TextWithoutAStatementRunsAndYieldsNothing) {
    db.execute("   ");
    command nothing(db, "-- only a comment");
    EXPECT_FALSE(nothing.execute_reader().next_row());
    EXPECT_EQ(error_of([&] { nothing.query_int(); }), "nothing to read");
    EXPECT_EQ(error_of([&] { nothing.bind_int(1, 1); }), "column index out of range");
}

// Copies of a reader share the statement; closing one leaves the cursor where it is, and only the
// last close resets it, so a new reader starts again at the first row.
TEST_F(Database, LastReaderToCloseResetsTheStatement) {
    db.execute("INSERT INTO t(i) VALUES(1)");
    db.execute("INSERT INTO t(i) VALUES(2)");
    command select(db, "SELECT i FROM t ORDER BY i");
    reader first = select.execute_reader();
    reader second = first;  // shares the statement
    ASSERT_TRUE(first.next_row());
    EXPECT_EQ(first.column_int(0), 1);
    first.close();
    ASSERT_TRUE(second.next_row()) << "closing one of two readers must not reset";
    EXPECT_EQ(second.column_int(0), 2);
    second.close();
    reader again = select.execute_reader();
    ASSERT_TRUE(again.next_row()) << "the last close resets the statement";
    EXPECT_EQ(again.column_int(0), 1);

    // Assigning an empty reader over again drops again's share, leaving assigned the only holder;
    // it continues at row 2 and reset rewinds it to row 1.
    reader assigned;
    assigned = again;
    again = reader();  // assignment closes the target
    ASSERT_TRUE(assigned.next_row());
    EXPECT_EQ(assigned.column_int(0), 2);
    assigned.reset();
    ASSERT_TRUE(assigned.next_row());
    EXPECT_EQ(assigned.column_int(0), 1);
}

// A default-constructed or closed reader throws on every call but close, which may be repeated.
TEST_F(Database, ClosedReaderRefusesEverythingButClose) {
    command select(db, "SELECT 1");
    reader row;
    EXPECT_EQ(error_of([&] { row.next_row(); }), "reader is closed");
    EXPECT_EQ(error_of([&] { row.reset(); }), "reader is closed");
    EXPECT_EQ(error_of([&] { row.column_int(0); }), "reader is closed");
    row = select.execute_reader();
    row.close();
    row.close();
    EXPECT_EQ(error_of([&] { row.column_text(0); }), "reader is closed");
}

// A default connection has no handle: its own methods throw "database is not open", close does
// nothing, and a command built on it fails inside SQLite instead.
TEST(Connection, ClosedConnectionAnswersDatabaseIsNotOpen) {
    connection db;
    const char* message = "database is not open";
    EXPECT_EQ(error_of([&] { db.execute("SELECT 1"); }), message);
    EXPECT_EQ(error_of([&] { db.exec("SELECT 1"); }), message);
    EXPECT_EQ(error_of([&] { db.query_int("SELECT 1"); }), message);
    EXPECT_EQ(error_of([&] { db.query_blob(std::string("SELECT 1")); }), message);
    EXPECT_EQ(error_of([&] { db.set_busy_timeout(10); }), message);
    EXPECT_EQ(error_of([&] { db.last_insert_rowid(); }), message);
    db.close();  // nothing to close
    EXPECT_THROW(command(db, "SELECT 1"), database_error) << "SQLite refuses a missing handle";
}

TEST(Connection, OpenCreatesTheFileAndCloseReleasesIt) {
    test_support::TempDir dir;
    std::string path = dir.file("created.sqlite");
    {
        connection db(path);
        db.execute("CREATE TABLE kept(x)");
        db.execute("INSERT INTO kept VALUES('still here')");
        db.close();
        EXPECT_EQ(error_of([&] { db.execute("SELECT 1"); }), "database is not open");
        db.open(path);
        EXPECT_EQ(db.query_text("SELECT x FROM kept"), "still here");
        // The data written before close was kept in the file, so both reopens read it back.
        db.open(path);  // reopening closes the handle first
        EXPECT_EQ(db.query_text("SELECT x FROM kept"), "still here");
    }
    // Opening under a missing directory fails with SQLite's message, and a failed open on an open
    // connection leaves it closed.
    EXPECT_EQ(error_of([&] { connection db(dir.file("no/such/dir/x.sqlite")); }), "unable to open database");
    connection db(path);
    EXPECT_EQ(error_of([&] { db.open(dir.file("no/such/dir/x.sqlite")); }), "unable to open database");
    EXPECT_EQ(error_of([&] { db.execute("SELECT 1"); }), "database is not open");
}

// close fails while a command still holds a prepared statement; the handle stays open so the
// command still works, and once the command's scope ends close succeeds.
TEST(Connection, CloseWithALiveCommandFailsAndKeepsTheHandle) {
    connection db(":memory:");
    {
        command pending(db, "SELECT 1");
        std::string message = error_of([&] { db.close(); });
        EXPECT_NE(message.find("unfinalized"), std::string::npos) << message;
        EXPECT_EQ(pending.query_int(), 1);
    }
    db.close();
}

// With the holder's exclusive transaction open and no busy timeout, reads and writes on the other
// connection fail with SQLite's lock message; after COMMIT the insert goes through.
TEST(Connection, ExclusiveLockOfAnotherConnectionAnswersSqlitesMessage) {
    test_support::TempDir dir;
    std::string path = dir.file("locked.sqlite");
    connection holder(path);
    holder.execute("CREATE TABLE v(x)");
    connection other(path);
    holder.execute("BEGIN EXCLUSIVE");
    EXPECT_EQ(error_of([&] { other.query_int("SELECT count(*) FROM v"); }), "database is locked");
    EXPECT_EQ(error_of([&] { other.execute("INSERT INTO v VALUES(1)"); }), "database is locked");
    EXPECT_EQ(error_of([&] { other.exec("INSERT INTO v VALUES(1)"); }), "database is locked");
    holder.execute("COMMIT");
    other.execute("INSERT INTO v VALUES(1)");
    EXPECT_EQ(holder.query_int("SELECT count(*) FROM v"), 1);
}

// A 50 ms busy timeout only delays the failure while the lock is kept; after ROLLBACK the read
// finds the table empty.
TEST(Connection, BusyTimeoutWaitsForTheLock) {
    test_support::TempDir dir;
    std::string path = dir.file("busy.sqlite");
    connection holder(path);
    holder.execute("CREATE TABLE v(x)");
    connection other(path);
    other.set_busy_timeout(50);
    holder.execute("BEGIN EXCLUSIVE");
    EXPECT_EQ(error_of([&] { other.query_int("SELECT count(*) FROM v"); }), "database is locked");
    holder.execute("ROLLBACK");
    EXPECT_EQ(other.query_int("SELECT count(*) FROM v"), 0);
}

// database_error keeps the message of the call that failed, and one built from a string can be
// copied with its text.
TEST(Connection, ErrorCarriesTheMessageOfItsFailingCall) {
    connection db(":memory:");
    EXPECT_THROW(db.exec("SELECT * FROM nowhere"), database_error);
    EXPECT_EQ(error_of([&] { db.exec("SELECT * FROM nowhere"); }), "no such table: nowhere");
    database_error copy(database_error(std::string("text")));
    EXPECT_STREQ(copy.what(), "text");
}

// A database_error built from a connection takes that connection's most recent error message.
TEST(Connection, ErrorMadeFromTheConnectionSaysItsLatestMessage) {
    connection db(":memory:");
    EXPECT_THROW(db.execute("SELECT * FROM nowhere"), database_error);
    EXPECT_STREQ(database_error(db).what(), "no such table: nowhere");
}

// Each single quote becomes two, the way SQL writes a quote inside a string literal; no
// surrounding quotes are added and empty text stays empty.
TEST(Quote, DoublesEverySingleQuote) {
    struct Case {
        std::string text, quoted;
    } cases[] = {{"", ""},          {"plain", "plain"}, {"'", "''"},
                 {"it's", "it''s"}, {"''", "''''"},     {"a'b'c'", "a''b''c''"}};
    for (const auto& c : cases) EXPECT_EQ(sqlite3x::quote(c.text), c.quoted) << c.text;
}

}  // namespace
