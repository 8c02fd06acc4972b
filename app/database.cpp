// The program's database, mervale.sqlite: the verification cache (its schema, the purge at
// start-up, the lookup and the write of a verdict) beside the tables of primary servers and
// domain aliases, which the program only reads.

#include <cstdint>
#include <string>
#include <vector>

#include "app/mervale.h"
#include "lar/output.h"
#include "lar/sockets.h"

namespace {

// Created at every start when missing, in this order.
constexpr const char* schema[] = {
    "CREATE TABLE IF NOT EXISTS 'domain_aliases' ('alias' VARCHAR PRIMARY KEY NOT NULL, "
    "'domain' VARCHAR NOT NULL)",
    "CREATE TABLE IF NOT EXISTS 'domain_ips' ('domain' VARCHAR NOT NULL, 'ip' VARCHAR NOT "
    "NULL, 'port' INTEGER, 'order' INTEGER)",
    "CREATE TABLE IF NOT EXISTS 'account_cache' ('email' VARCHAR PRIMARY KEY NOT NULL, "
    "'negative' BOOL NOT NULL, 'expires' DATETIME NOT NULL)",
    "CREATE INDEX IF NOT EXISTS 'domain_ips_domain' ON 'domain_ips' ('domain' ASC)",
};

// The cache is only a cache: losing the last writes at a power cut is acceptable, a
// corrupt file is not. Write-ahead logging with NORMAL synchronisation keeps the file
// consistent and spares a file sync per cached verdict.
constexpr const char* journal_settings[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
};

// How long start-up waits for a database that another process is writing (the helper
// that this one replaces, still finishing its requests, or an administrator's session).
// Requests do not wait: a locked database answers at once.
constexpr int startup_busy_timeout_ms = 30000;

constexpr const char* servers_query =
    "SELECT ip, ifnull(port, 25) FROM domain_ips WHERE domain = ifnull((SELECT domain FROM "
    "domain_aliases WHERE alias=?001), ?001) ORDER BY \"order\" ASC";
constexpr const char* cache_lookup =
    "SELECT negative FROM account_cache where email=?001 AND expires > datetime('now')";
constexpr const char* cache_write =
    "INSERT OR REPLACE INTO account_cache VALUES(?001, ?002, datetime('now', ?003))";

}  // namespace

bool Mervale::open_database(const std::string& path) {
    try {
        db.open(path);
        db.set_busy_timeout(startup_busy_timeout_ms);
        for (const char* statement : journal_settings) db.execute(statement);
        for (const char* statement : schema) db.execute(statement);
        return true;
    } catch (const sqlite3x::database_error& error) {
        lar::logline() << "Unable to open database " << path << ": " << error.what();
        return false;
    }
}

bool Mervale::purge_cache(const std::string& path) {
    try {
        if (uncache) {
            lar::logline() << "Cleaning all cache entries from database";
            db.execute("DELETE FROM account_cache");
        } else {
            lar::logline() << "Cleaning expired cache entries from database";
            db.execute("DELETE FROM account_cache WHERE expires <= datetime('now')");
        }
        db.execute("VACUUM");
        db.set_busy_timeout(0);
        return true;
    } catch (const sqlite3x::database_error& error) {
        lar::logline() << "Unable to prepare database " << path << ": " << error.what();
        return false;
    }
}

std::vector<server_entry> Mervale::servers_of(const std::string& domain) {
    sqlite3x::command query(db, servers_query);
    query.bind_text(1, domain);
    sqlite3x::reader rows = query.execute_reader();
    std::vector<server_entry> servers;
    while (rows.next_row()) {
        server_entry server;
        server.host = rows.column_text(0);
        server.port = static_cast<std::uint16_t>(rows.column_int(1));
        server.literal = sock_parse_ipv4(server.host, false) != 0;
        servers.push_back(std::move(server));
    }
    return servers;
}

bool Mervale::cached_verdict(const std::string& email, bool& negative) {
    sqlite3x::command query(db, cache_lookup);
    query.bind_text(1, email);
    sqlite3x::reader rows = query.execute_reader();
    if (!rows.next_row()) return false;
    negative = rows.column_int(0) != 0;
    return true;
}

void Mervale::cache_verdict(const std::string& email, bool negative) {
    sqlite3x::command insert(db, cache_write);
    insert.bind_text(1, email);
    insert.bind_int(2, negative ? 1 : 0);
    insert.bind_text(3, std::to_string(negative ? nexpire_hours : expire_hours) + " hours");
    insert.execute();
}
