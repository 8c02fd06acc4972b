#include "app/mervale.h"

#include <sstream>

#include "cgp/address/address.h"
#include "lar/files.h"
#include "lar/output.h"

namespace {

constexpr const char* banner_text = "Larkwey's Mervale 1.0a for Communigate Pro";
constexpr const char* database_file = "mervale.sqlite";
constexpr std::size_t domain_map_size = 100;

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

}  // namespace

Mervale::Mervale() : Mervale(time_limits{}) {}

Mervale::Mervale(time_limits limits) : cgp::ExtAuth(true), limits(limits) {
    domains.reserve(domain_map_size);
}

Mervale::~Mervale() = default;

std::string Mervale::lifetime_text(std::uint32_t hours) {
    constexpr std::uint32_t week = 168, day = 24;
    std::ostringstream text;
    if (hours > week) {
        text << hours / week << " weeks";
        hours %= week;
        if (hours != 0) text << ", ";
    }
    if (hours > day) {
        text << hours / day << " days";
        hours %= day;
        if (hours != 0) text << ", ";
    }
    if (hours != 0) text << hours << " hours";
    return text.str();
}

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

int Mervale::run(int argc, char** argv) {
    const std::string banner = banner_text;
    if (!parse_options(argc, argv, banner))
        return exit_usage;
    lar::logline() << banner;
    base_dir = lar::directory_of(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    cgp::domain_name();  // read once, before any request thread exists

    const std::string path = base_dir + database_file;
    if (!open_database(path))
        return exit_database;
    lar::logline() << "Cached positive results expire after " << lifetime_text(expire_hours);
    lar::logline() << "Cached negative results expire after " << lifetime_text(nexpire_hours);
    if (verbose)
        lar::logline() << "Verbose: Logging all SMTP transactions ";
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
    } catch (const sqlite3x::database_error& error) {
        lar::logline() << "Unable to prepare database " << path << ": " << error.what();
        return exit_database;
    }

    try {
        cgp::Helper::run();
    } catch (const cgp::CrashRequest&) {
        cgp::crash_exit();
    }
    // No request thread may outlive the object it works on.
    wait_idle();
    return exit_normal;
}
