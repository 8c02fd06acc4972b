/*
 * Builds the layer's exception from a fixed text or, for a connection, from SQLite's latest
 * message on its handle, read while holding the handle's lock.
 */
#include "sqlite3x/database_error.h"

#include "sqlite3x/connection.h"
#include "sqlite3x/handle_lock.h"

namespace sqlite3x {

database_error::database_error(const char* message) : std::runtime_error(message) {}

database_error::database_error(const std::string& message) : std::runtime_error(message) {}

database_error::database_error(const connection& con) : std::runtime_error(handle_lock(con.db).message()) {}

database_error::~database_error() = default;

}  // namespace sqlite3x
