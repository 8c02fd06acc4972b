/*
 * Steps a command's prepared statement and reads its columns, sharing that statement among reader
 * copies through the command's open_readers count. Construction and copying raise the count, and
 * close lowers it. The close that brings it to zero resets the statement, so the command can run
 * again from its first row. Steps and resets hold the handle's lock, so the message read after a
 * failure is that call's own.
 */
#include "sqlite3x/reader.h"

#include <stdexcept>

#include "sqlite3x/command.h"
#include "sqlite3x/connection.h"
#include "sqlite3x/database_error.h"
#include "sqlite3x/handle_lock.h"

namespace sqlite3x {

reader::reader() = default;

reader::reader(command& cmd) : cmd(&cmd) { ++cmd.open_readers; }

reader::reader(const reader& other) : cmd(other.cmd) {
    if (cmd != nullptr) ++cmd->open_readers;
}

// Closing first means assigning over the last open copy resets its statement. The self check stops
// a reader from closing the very command it is about to share.
reader& reader::operator=(const reader& other) {
    if (this != &other) {
        close();
        cmd = other.cmd;
        if (cmd != nullptr) ++cmd->open_readers;
    }
    return *this;
}

reader::~reader() { close(); }

void reader::close() {
    if (cmd == nullptr) return;
    if (--cmd->open_readers == 0) sqlite3_reset(cmd->stmt);
    cmd = nullptr;
}

void reader::check_open() const {
    if (cmd == nullptr) throw database_error("reader is closed");
}

void reader::check_column(int index) const {
    check_open();
    // The column count is the one cached after preparing, so an index outside the result throws
    // even before the first step.
    if (index < 0 || index >= cmd->column_count) throw std::out_of_range("index out of range");
}

void reader::reset() {
    check_open();
    handle_lock guard(cmd->con->db);
    if (sqlite3_reset(cmd->stmt) != SQLITE_OK) throw database_error(guard.message());
}

bool reader::next_row() {
    check_open();
    if (cmd->stmt == nullptr) return false;  // a text without a statement runs and yields nothing
    handle_lock guard(cmd->con->db);
    switch (sqlite3_step(cmd->stmt)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            // A statement of the legacy interface reports only a generic error from the step;
            // the reset hands the step's own error and message over to the handle.
            sqlite3_reset(cmd->stmt);
            throw database_error(guard.message());
    }
}

int reader::column_int(int index) {
    check_column(index);
    return sqlite3_column_int(cmd->stmt, index);
}

std::int64_t reader::column_int64(int index) {
    check_column(index);
    return sqlite3_column_int64(cmd->stmt, index);
}

double reader::column_double(int index) {
    check_column(index);
    return sqlite3_column_double(cmd->stmt, index);
}

std::string reader::column_text(int index) {
    check_column(index);
    int length = sqlite3_column_bytes(cmd->stmt, index);
    const unsigned char* text = sqlite3_column_text(cmd->stmt, index);
    // A NULL column yields a null pointer, which reads as an empty string.
    if (text == nullptr) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

std::string reader::column_blob(int index) {
    check_column(index);
    int length = sqlite3_column_bytes(cmd->stmt, index);
    const void* data = sqlite3_column_blob(cmd->stmt, index);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both read as an
    // empty string.
    if (data == nullptr) return std::string();
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

std::string reader::column_name(int index) {
    check_column(index);
    const char* name = sqlite3_column_name(cmd->stmt, index);
    return name != nullptr ? std::string(name) : std::string();
}

}  // namespace sqlite3x
