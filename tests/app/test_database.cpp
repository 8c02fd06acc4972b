/*
 * Wraps one SQLite connection for the tests. exec runs statements and turns failures into
 * exceptions, and rows renders query results as text. The other helpers build the program's three
 * tables, insert server and alias rows, and read the cache back with each row's hours to expiry.
 */
#include "test_database.h"

#include <stdexcept>

namespace apptest {

TestDatabase::TestDatabase(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
        // sqlite3_open leaves the handle null only when it could not allocate one; otherwise it
        // returns a handle even on failure, and that handle still has to be closed.
        const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error(message);
    }
}

TestDatabase::~TestDatabase() { sqlite3_close(db); }

void TestDatabase::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite's own message is preferred; the statement text is appended so a failing test
        // shows which SQL failed.
        const std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error(message + " in " + sql);
    }
}

std::vector<std::string> TestDatabase::rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    std::vector<std::string> found;
    int step;
    // Every column is read as text, so numbers appear in their decimal form, e.g. a negative flag
    // of 1 as "1".
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            if (i > 0) row += "|";
            const unsigned char* text = sqlite3_column_text(statement, i);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        found.push_back(row);
    }
    // The statement is finalized before the error check, so it is released even when rows()
    // throws.
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return found;
}

void TestDatabase::create_schema() {
    exec(
        "CREATE TABLE IF NOT EXISTS 'domain_aliases' ('alias' VARCHAR PRIMARY KEY NOT NULL, 'domain' VARCHAR NOT "
        "NULL);"
        "CREATE TABLE IF NOT EXISTS 'domain_ips' ('domain' VARCHAR NOT NULL, 'ip' VARCHAR NOT NULL, 'port' "
        "INTEGER, 'order' INTEGER);"
        "CREATE TABLE IF NOT EXISTS 'account_cache' ('email' VARCHAR PRIMARY KEY NOT NULL, 'negative' BOOL NOT "
        "NULL, 'expires' DATETIME NOT NULL);");
}

void TestDatabase::add_server(const std::string& domain, const std::string& ip, int port, int order) {
    // A port of zero or less is stored as NULL.
    const std::string port_text = port > 0 ? std::to_string(port) : "NULL";
    exec("INSERT INTO domain_ips VALUES('" + domain + "', '" + ip + "', " + port_text + ", " +
         std::to_string(order) + ")");
}

void TestDatabase::add_alias(const std::string& alias, const std::string& domain) {
    exec("INSERT INTO domain_aliases VALUES('" + alias + "', '" + domain + "')");
}

std::vector<std::string> TestDatabase::cache_rows() {
    // The hours are rounded from the difference of Julian days times 24; a row expiring seven days
    // from now shows 168.
    return rows(
        "SELECT email, negative, CAST(round((julianday(expires) - julianday('now')) * 24) AS INTEGER) "
        "FROM account_cache ORDER BY email");
}

}  // namespace apptest
