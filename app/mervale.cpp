/*
 * Brings the address verifier up and down: the constructor hands the time limits to the watch of
 * primaries, the host-name lookups and the helper's primary sessions, and run() goes through
 * options, HELO name, database, logged cache lifetimes and purge in that order before the helper
 * loop serves requests, then waits for every request thread before it returns its exit status.
 */
#include "app/mervale.h"

#include <sstream>

#include "cgp/address/address.h"
#include "lar/files.h"
#include "lar/output.h"

namespace {

constexpr const char* banner_text = "Larkwey's Mervale 1.0a for Communigate Pro";
constexpr const char* database_file = "mervale.sqlite";
constexpr std::size_t domain_map_size = 100;

}  // namespace

Mervale::Mervale() : Mervale(time_limits{}) {}

Mervale::Mervale(time_limits limits)
    : cgp::ExtAuth(true),
      watch(limits.silence_ms, limits.set_aside_ms,
            {max_requests_held_up, max_requests_stuck, std::chrono::milliseconds(limits.stuck_ms),
             std::chrono::milliseconds(limits.stuck_answers_ms), std::chrono::milliseconds(limits.domain_wait_ms),
             max_requests_queued_together, max_requests_in_standing_queue}),
      host_addresses({std::chrono::milliseconds(limits.connect_ms),
                      std::chrono::milliseconds(limits.lookup_retry_ms),
                      std::chrono::milliseconds(limits.address_lifetime_ms)}),
      sessions(std::chrono::milliseconds(close_settle_ms), std::chrono::milliseconds(room_made_wait_ms),
               std::chrono::milliseconds(room_growth_ms)),
      limits(limits) {
    domains.reserve(domain_map_size);
}

Mervale::~Mervale() = default;

std::string Mervale::lifetime_text(std::uint32_t hours) {
    constexpr std::uint32_t week = 168, day = 24;
    // A row written with no lifetime is already stale when it is looked up: every address
    // is asked of its primary server again.
    if (hours == 0) return "0 hours (never served from the cache)";
    std::ostringstream text;
    // Weeks are written only above a whole week and days only above a whole day: 200 hours gives
    // "1 weeks, 1 days, 8 hours", while 168 gives "7 days" and 24 gives "24 hours".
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

int Mervale::run(int argc, char** argv) {
    const std::string banner = banner_text;
    // Help or a bad command line ends the run here with exit_usage, before anything is logged or
    // opened.
    if (!parse_options(argc, argv, banner)) return exit_usage;
    lar::logline() << banner;
    // The database file is looked for beside the executable; with no argv[0] the directory is
    // taken from an empty path.
    base_dir = lar::directory_of(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    choose_helo_name();  // the domain name is read once, before any request thread exists

    const std::string path = base_dir + database_file;
    // Each failing database step ends the run with exit_database, before the helper serves any
    // request.
    if (!open_database(path)) return exit_database;
    lar::logline() << "Cached positive results expire after " << lifetime_text(expire_hours);
    lar::logline() << "Cached negative results expire after " << lifetime_text(nexpire_hours);
    if (verbose) lar::logline() << "Verbose: Logging all SMTP transactions ";
    if (!purge_cache(path)) return exit_database;

    try {
        cgp::Helper::run();
    } catch (const cgp::CrashRequest&) {
        cgp::crash_exit();
    }
    // No request thread may outlive the object it works on.
    wait_idle();
    return exit_normal;
}
