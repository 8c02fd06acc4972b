#pragma once

// The one exception for every failure of a database call: a fixed text of this layer or
// SQLite's own message of the call that failed. Thrown by value.

#include <stdexcept>
#include <string>

namespace sqlite3x {

class database_error : public std::runtime_error {
public:
    explicit database_error(const char* message);
    explicit database_error(const std::string& message);
    database_error(const database_error&) = default;
    ~database_error() override;
};

}  // namespace sqlite3x
