#include "sqlite3x/connection.h"

#include "sqlite3x/command.h"
#include "sqlite3x/database_error.h"
#include "sqlite3x/handle_lock.h"

namespace sqlite3x {

namespace {

// The handle is shared between threads: SQLite's serialized mode guards every call on it.
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

}  // namespace

connection::connection() = default;

connection::connection(const char* file) { open(file); }

connection::connection(const std::string& file) { open(file); }

connection::~connection() {
    if (db != nullptr) sqlite3_close(db);
}

void connection::open(const std::string& file) { open(file.c_str()); }

void connection::open(const char* file) {
    close();
    if (sqlite3_threadsafe() == 0) throw database_error("SQLite is built without thread support");
    if (sqlite3_open_v2(file, &db, open_flags, nullptr) != SQLITE_OK) {
        // SQLite hands back a handle even when it fails. It is released here: a constructor
        // that throws never reaches the destructor.
        sqlite3_close(db);
        db = nullptr;
        throw database_error("unable to open database");
    }
    if (sqlite3_db_mutex(db) == nullptr) {
        // The library was configured single-threaded before this open: sharing the handle
        // would not be safe.
        sqlite3_close(db);
        db = nullptr;
        throw database_error("SQLite is not in its serialized threading mode");
    }
}

void connection::close() {
    if (db == nullptr) return;
    // Not under the handle's mutex: a close that succeeds frees that very mutex, so no lock
    // on it may be held then (sqlite3_close takes it itself for as long as it needs it).
    // A close that fails leaves the handle and its mutex in place; its message is taken
    // under the mutex, though a call of another thread may have come in between.
    if (sqlite3_close(db) != SQLITE_OK) {
        handle_lock guard(db);
        throw database_error(guard.message());
    }
    db = nullptr;
}

void connection::check_open() const {
    if (db == nullptr) throw database_error("database is not open");
}

void connection::set_busy_timeout(int milliseconds) {
    check_open();
    handle_lock guard(db);
    if (sqlite3_busy_timeout(db, milliseconds) != SQLITE_OK) throw database_error(guard.message());
}

std::int64_t connection::last_insert_rowid() {
    check_open();
    return sqlite3_last_insert_rowid(db);
}

int connection::exec(const std::string& sql) { return exec(sql.c_str()); }

int connection::exec(const char* sql) {
    check_open();
    char* error = nullptr;
    int result = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (error != nullptr) {
        std::string message = error;
        sqlite3_free(error);
        throw database_error(message);
    }
    return result;
}

void connection::execute(const std::string& sql) { execute(sql.c_str()); }

void connection::execute(const char* sql) {
    check_open();
    command(*this, sql).execute();
}

int connection::query_int(const char* sql) {
    check_open();
    return command(*this, sql).query_int();
}

int connection::query_int(const std::string& sql) { return query_int(sql.c_str()); }

std::int64_t connection::query_int64(const char* sql) {
    check_open();
    return command(*this, sql).query_int64();
}

std::int64_t connection::query_int64(const std::string& sql) { return query_int64(sql.c_str()); }

double connection::query_double(const char* sql) {
    check_open();
    return command(*this, sql).query_double();
}

double connection::query_double(const std::string& sql) { return query_double(sql.c_str()); }

std::string connection::query_text(const char* sql) {
    check_open();
    return command(*this, sql).query_text();
}

std::string connection::query_text(const std::string& sql) { return query_text(sql.c_str()); }

std::string connection::query_blob(const char* sql) {
    check_open();
    return command(*this, sql).query_blob();
}

std::string connection::query_blob(const std::string& sql) { return query_blob(sql.c_str()); }

}  // namespace sqlite3x
