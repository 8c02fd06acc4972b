#pragma once

// The SQLite handle's own mutex, held around a call together with the reading of that
// call's error message, so that no other thread's call on the shared connection can
// replace the message in between. The mutex is recursive, and every SQLite call on the
// handle takes it as well. Internal to the layer.

#include <sqlite3.h>

#include <string>

#include "lar/noncopyable.h"

namespace sqlite3x {

class handle_lock : lar::noncopyable {
public:
    // db may be null (a closed connection): then nothing is locked.
    explicit handle_lock(sqlite3* db) : db(db), mutex(db != nullptr ? sqlite3_db_mutex(db) : nullptr) {
        if (mutex != nullptr) sqlite3_mutex_enter(mutex);
    }
    ~handle_lock() {
        if (mutex != nullptr) sqlite3_mutex_leave(mutex);
    }

    // SQLite's message for the latest call on the handle, made under this lock.
    std::string message() const { return sqlite3_errmsg(db); }

private:
    sqlite3* db;
    sqlite3_mutex* mutex;
};

}  // namespace sqlite3x
