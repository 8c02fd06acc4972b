#pragma once

// A cursor over the rows of a command. Copies share the command's statement and each open
// copy counts; the last one to close resets the statement so that the command can run
// again with the same bindings. The command must outlive its readers, which belong to the
// command's thread.
//
// Every operation but construction, assignment and close throws database_error "reader is
// closed" on a closed reader. Column indexes count from 0; an index outside the result's
// columns throws std::out_of_range "index out of range". Values convert by SQLite's rules:
// a NULL column reads as 0, 0.0 or an empty string.

#include <cstdint>
#include <string>

namespace sqlite3x {

class command;

class reader {
public:
    reader();
    explicit reader(command& cmd);
    reader(const reader& other);
    reader& operator=(const reader& other);
    ~reader();

    void close();
    void reset();
    // Steps the statement: true on a row, false when done. A failure throws with the
    // step's own message (the statement is reset to obtain it; bindings stay).
    bool next_row();

    int column_int(int index);
    std::int64_t column_int64(int index);
    double column_double(int index);
    std::string column_text(int index);
    std::string column_blob(int index);
    std::string column_name(int index);

private:
    void check_open() const;
    void check_column(int index) const;

    command* cmd = nullptr;  // null when closed
};

}  // namespace sqlite3x
