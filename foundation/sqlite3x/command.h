#pragma once

// One prepared statement with numbered parameters (counting from 1), prepared at
// construction and finalized at destruction. The connection must outlive the command.
// A command and its readers belong to one thread at a time.
//
// Bindings are copied by SQLite at once and hold for every later run of the statement.
// A failing SQLite call throws database_error with SQLite's message of that call.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "lar/noncopyable.h"
#include "sqlite3x/reader.h"

namespace sqlite3x {

class connection;

class command : lar::noncopyable {
public:
    // Prepares the first statement of the text; the rest is ignored. A text without a
    // statement (blank, or only a comment) gives a command that runs and yields no row.
    command(connection& con, const char* sql);
    command(connection& con, const std::string& sql);
    ~command();

    void bind_text(int index, const std::string& value);
    void bind_text(int index, const char* value, int length);
    void bind_blob(int index, const void* data, int length);
    void bind_double(int index, double value);
    void bind_int64(int index, std::int64_t value);
    void bind_int(int index, int value);
    void bind_null(int index);

    // An open reader on the statement; the last reader to close resets the statement.
    reader execute_reader();
    // Runs the statement one step (a row it yields is not looked at).
    void execute();

    // Column 0 of the first row; "nothing to read" without a row.
    int query_int();
    std::int64_t query_int64();
    double query_double();
    std::string query_text();
    std::string query_blob();

private:
    friend class reader;

    void prepare(const char* sql, int length);

    connection* con;
    sqlite3_stmt* stmt = nullptr;    // null for a text without a statement
    std::uint32_t open_readers = 0;  // open readers sharing the statement
    std::int32_t column_count = 0;   // result columns, taken once after preparing
};

}  // namespace sqlite3x
