#pragma once

// An SQLite database handle, owned from open to close (or destruction).
//
// Threads: one connection may be shared by any number of threads. SQLite runs in its
// serialized mode (checked at open), whose per-handle mutex guards every call; this class
// takes no lock of its own. Each thread prepares its own commands. Error messages are
// taken under the handle's mutex together with the call that failed, so each belongs to
// its own call; close is the exception, since a close that succeeds frees that mutex and
// so runs outside it. last_insert_rowid reads the handle's latest insert, whichever thread
// made it.
//
// Every operation but open and close throws database_error "database is not open" when
// the connection is closed.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "lar/noncopyable.h"

namespace sqlite3x {

class connection : lar::noncopyable {
public:
    connection();
    explicit connection(const char* file);
    explicit connection(const std::string& file);
    // Closes the handle; a failure to close is ignored. Every command on the connection
    // must have been destroyed first.
    ~connection();

    // Opens (and creates when missing) the database file, closing a handle already open.
    // Failure: "unable to open database", the connection left closed.
    void open(const char* file);
    void open(const std::string& file);
    // Closes the handle; nothing when closed. Failure: SQLite's message, the handle kept.
    void close();

    void set_busy_timeout(int milliseconds);
    std::int64_t last_insert_rowid();

    // Runs every statement of the text. SQLite's error text is thrown; otherwise SQLite's
    // result code is returned.
    int exec(const char* sql);
    int exec(const std::string& sql);

    // Prepares the first statement of the text, runs it once and finalizes it.
    void execute(const char* sql);
    void execute(const std::string& sql);

    // Column 0 of the first row of the first statement; "nothing to read" without a row.
    int query_int(const char* sql);
    int query_int(const std::string& sql);
    std::int64_t query_int64(const char* sql);
    std::int64_t query_int64(const std::string& sql);
    double query_double(const char* sql);
    double query_double(const std::string& sql);
    std::string query_text(const char* sql);
    std::string query_text(const std::string& sql);
    std::string query_blob(const char* sql);
    std::string query_blob(const std::string& sql);

private:
    friend class command;
    friend class database_error;
    friend class reader;

    void check_open() const;

    sqlite3* db = nullptr;  // null when closed
};

}  // namespace sqlite3x
