#pragma once

// A connection of the test's own to the program's database file, through the SQLite C
// interface: the administrator's side (domain_ips, domain_aliases) and the test's view of
// account_cache.

#include <sqlite3.h>

#include <string>
#include <vector>

namespace apptest {

class TestDatabase {
public:
    explicit TestDatabase(const std::string& file);
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // Runs SQL; throws std::runtime_error with SQLite's message on failure.
    void exec(const std::string& sql);
    // Each row's columns joined with "|" (NULL as "NULL").
    std::vector<std::string> rows(const std::string& sql);

    // Creates the program's tables (as it does) so they can be filled before it starts.
    void create_schema();
    void add_server(const std::string& domain, const std::string& ip, int port, int order);
    void add_alias(const std::string& alias, const std::string& domain);
    // email|negative|hours until expiry (rounded), for every cache row.
    std::vector<std::string> cache_rows();

    sqlite3* handle() const { return db; }

private:
    sqlite3* db = nullptr;
};

}  // namespace apptest
