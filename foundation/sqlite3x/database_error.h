#pragma once

// The one exception for every failure of a database call: a fixed text of this layer or
// SQLite's own message of the call that failed. Thrown by value.

#include <stdexcept>
#include <string>

namespace sqlite3x {

class connection;

class database_error : public std::runtime_error {
public:
    explicit database_error(const char* message);
    explicit database_error(const std::string& message);
    // SQLite's latest message on the connection's handle. On a connection shared between
    // threads that is not necessarily the message of this thread's call: the layer itself
    // takes each message together with its failing call and uses the string forms.
    explicit database_error(const connection& con);
    database_error(const database_error&) = default;
    ~database_error() override;
};

}  // namespace sqlite3x
