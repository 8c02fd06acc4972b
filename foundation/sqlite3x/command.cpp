/*
 * Wraps an SQLite prepared statement tied to a connection. The constructors prepare it under the
 * connection's handle lock, and the bind functions set parameters and check each result. Execution
 * goes through reader, which steps the statement. The query functions read column 0 of the first
 * row and throw when there is no row.
 */
#include "sqlite3x/command.h"

#include "sqlite3x/connection.h"
#include "sqlite3x/database_error.h"
#include "sqlite3x/handle_lock.h"

namespace sqlite3x {

namespace {

// Runs one bind call on the statement's handle and throws its message when it fails.
// A text without a statement has no parameters: every index is out of range.
template <class Bind>
void bind_checked(sqlite3* db, sqlite3_stmt* stmt, Bind bind) {
    // SQLite leaves the statement null when the text holds only whitespace or comments.
    if (stmt == nullptr) throw database_error(sqlite3_errstr(SQLITE_RANGE));
    handle_lock guard(db);
    // The message is read from the guard before the guard is released.
    if (bind() != SQLITE_OK) throw database_error(guard.message());
}

// Opens a reader, steps once and reads column 0 of the row.
template <class Read>
auto query_first(command& cmd, Read read) {
    reader row = cmd.execute_reader();
    if (!row.next_row()) throw database_error("nothing to read");
    // The value is returned before row goes out of scope.
    return read(row);
}

}  // namespace

// A length of -1 reads the SQL up to its NUL terminator.
command::command(connection& con, const char* sql) : con(&con) { prepare(sql, -1); }

command::command(connection& con, const std::string& sql) : con(&con) {
    // Passing the size means the whole text is used; the size must fit an int.
    prepare(sql.c_str(), static_cast<int>(sql.size()));
}

void command::prepare(const char* sql, int length) {
    {
        // The lock covers only the prepare call and the reading of its error message.
        handle_lock guard(con->db);
        // The legacy interface: a statement does not re-prepare itself after a schema change.
        if (sqlite3_prepare(con->db, sql, length, &stmt, nullptr) != SQLITE_OK)
            throw database_error(guard.message());
    }
    column_count = sqlite3_column_count(stmt);
}

// sqlite3_finalize accepts a null statement, such as the one left by an empty text.
command::~command() { sqlite3_finalize(stmt); }

void command::bind_text(int index, const std::string& value) {
    bind_checked(con->db, stmt, [&] {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so value may change or be destroyed after
        // the call.
        return sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    });
}

void command::bind_text(int index, const char* value, int length) {
    bind_checked(con->db, stmt, [&] { return sqlite3_bind_text(stmt, index, value, length, SQLITE_TRANSIENT); });
}

void command::bind_blob(int index, const void* data, int length) {
    bind_checked(con->db, stmt, [&] { return sqlite3_bind_blob(stmt, index, data, length, SQLITE_TRANSIENT); });
}

void command::bind_double(int index, double value) {
    bind_checked(con->db, stmt, [&] { return sqlite3_bind_double(stmt, index, value); });
}

void command::bind_int64(int index, std::int64_t value) {
    bind_checked(con->db, stmt, [&] { return sqlite3_bind_int64(stmt, index, value); });
}

void command::bind_int(int index, int value) {
    bind_checked(con->db, stmt, [&] { return sqlite3_bind_int(stmt, index, value); });
}

void command::bind_null(int index) {
    bind_checked(con->db, stmt, [&] { return sqlite3_bind_null(stmt, index); });
}

reader command::execute_reader() { return reader(*this); }

// Steps once and drops the result; rows after the first are never read.
void command::execute() { reader(*this).next_row(); }

int command::query_int() {
    return query_first(*this, [](reader& row) { return row.column_int(0); });
}

std::int64_t command::query_int64() {
    return query_first(*this, [](reader& row) { return row.column_int64(0); });
}

double command::query_double() {
    return query_first(*this, [](reader& row) { return row.column_double(0); });
}

std::string command::query_text() {
    return query_first(*this, [](reader& row) { return row.column_text(0); });
}

std::string command::query_blob() {
    return query_first(*this, [](reader& row) { return row.column_blob(0); });
}

}  // namespace sqlite3x
