#pragma once

// What every scenario of outage_bench shares: its requests and the replies that are right for
// them, the counting of the replies per window of sending time and kind of domain, the printed
// figures, and the program run in a directory of its own on the traffic.
//
// Every reply is told apart: for an address its primary does not know, ERROR is the verdict
// (checked), ROUTED accepts it unchecked, FAILURE refuses it for the mail server to ask again;
// for one it knows, ROUTED is right either way. A refusal to ask again is the helper's full
// queue ("Too many requests in queue"), or a primary holding up too many of its places ("...
// is holding up too many requests") or busy with more of its domain's requests than it checks
// in time ("... is busy with other requests for the domain"); other FAILUREs are counted
// apart. An address accepted unchecked is a wrong verdict where its primary answers within
// the program's limits: always for the other domains, for a primary slow on purpose, for one
// that comes back after a burst, and for a failed primary's domains until its outage begins
// (from then on the helper fails open by design). Prints, per window of sending time and kind
// of domain, the requests, the refusals of each kind, the unknown addresses accepted unchecked
// and the slowest reply; then, for the whole run, the replies of each kind and when the
// refusals and the unchecked acceptances came, from the outage's (or the burst's) start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "piped_process.h"
#include "temp_dir.h"
#include "test_database.h"

namespace outage {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The command line's choices (main.cpp).
// Whether each request is sent at a random moment of its turn rather than at its start
// (--spread). Sent at the start, the requests of every stream keep step with each other,
// and so do the moments the program lets go of them: a request may then never meet a full
// queue that a request sent at another moment would.
extern bool spread;
// Where the program's output goes, line by line, when asked (--log).
extern std::string log_prefix;

bool starts_with(const std::string& text, const std::string& start);

// One request of the traffic: for the domains under study (a failed or slow primary's, or
// one named by a host name) or another's, with the replies that are right for it (the text
// after the request's number).
struct request {
    clock_type::duration at;
    std::string address;
    bool failed_primary;     // for the domains under study
    bool known;              // its primary knows the address
    bool unchecked_allowed;  // routed unchecked is no wrong verdict: its primary has failed
    // Its primary's: "ROUTED <route>" or "ERROR Username not found"; for a domain whose
    // server's name never resolves, the FAILURE that says so
    std::string verdict;
    std::string unverified;  // routed to its primary without a verdict, as the helper fails open
};

// A request for user@domain, whose primary is 127.0.0.1:port and knows the address or not.
// A failed primary's addresses may be routed unchecked: the scenario says from when.
request for_address(const std::string& user, const std::string& domain, std::uint16_t port, bool known,
                    bool failed_primary);

// The failed primary's requests sent from outage_at on may be routed unchecked: the helper
// fails open while its primary does not answer, and for a while after (a primary set aside
// stays so for its time).
void unchecked_allowed_from(std::vector<request>& traffic, clock_type::duration outage_at);

// What a reply was.
enum class outcome {
    verdict,    // its primary's: ERROR for an unknown address, ROUTED for a known one (or the
                // FAILURE of a name never resolved)
    unchecked,  // an unknown address routed to its primary unchecked
    queue,      // FAILURE: the helper's queue is full, ask again
    // FAILURE: its primary holds up too many of the helper's places, is busy with more of its
    // domain's requests than it checks in time, or has no room for another session; ask again
    crowding,
    failure,  // FAILURE of any other kind
    odd,      // none of these: a known address refused, or a reply for another request
};

// The first and the last sending time of the requests of one kind.
struct span {
    std::optional<clock_type::duration> first, last;
    void add(clock_type::duration at);
};

// One request's reply, for the figures a scenario adds to the harness's own.
struct reply {
    clock_type::duration at{};  // when its request was due, from the start of the traffic
    bool known = false;         // its primary knows the address
    bool answered = false;
    std::string text;  // after the request's number
    outcome kind = outcome::odd;
    double ms = 0;  // from sending the request to its reply
    // Routed to its primary unchecked, known or not, as the program's log tells (when the
    // scenario tells unchecked replies from it).
    bool logged_unchecked = false;
};

struct window_counts {
    unsigned sent[2] = {0, 0};
    unsigned queue[2] = {0, 0};
    unsigned crowding[2] = {0, 0};
    unsigned unchecked[2] = {0, 0};
    double slowest_ms[2] = {0, 0};
};

// Over the whole run, for one kind of domain; the arrays by whether the address is known.
struct reply_counts {
    unsigned sent[2] = {0, 0};
    unsigned answered = 0;
    unsigned by_outcome[2][6] = {};
    unsigned wrong = 0;  // unknown addresses routed unchecked where that is not allowed, and odd replies
    span queue, crowding, unchecked;
    std::vector<std::string> samples;  // the first few FAILURE texts of other kinds and odd replies
    // Every FAILURE, by its text with the server's name and address left out.
    std::map<std::string, unsigned> failure_texts;
    // Told from the program's log, when the scenario asks: the addresses routed unchecked, by
    // whether they are known (a known one's reply is the same either way), and the log of the
    // first few unknown ones.
    unsigned logged_unchecked[2] = {0, 0};
    std::vector<std::vector<std::string>> unchecked_logs;

    unsigned count(bool known, outcome o) const { return by_outcome[known][static_cast<int>(o)]; }
};

struct results {
    std::vector<window_counts> windows;
    reply_counts counts[2];      // [failed_primary]
    std::vector<reply> replies;  // one per request, in the traffic's order
};

// The names of the two kinds of domain in a scenario's figures, and the verdict of an unknown
// address of the domains under study.
struct kinds {
    const char* studied = "failed primary's domains";
    const char* others = "other domains";
    const char* studied_verdict = "ERROR";
};

// How a scenario is shown: its name (for the log file), its title, the windows of its
// figures, the names of its kinds of domain, whether to list its FAILUREs by text, and
// whether to tell from the program's log which replies were routed unchecked: ROUTED for a
// known address reads the same whether its primary was asked or not, but the program logs
// why it routed one unchecked; and figures of the scenario's own, printed after the harness's
// from every request's reply (figures.h).
struct shown {
    std::string name;
    std::string title;
    clock_type::duration window = 5s;
    kinds names{};
    bool failure_texts = false;
    bool unchecked_from_log = false;
    std::function<void(const std::vector<reply>&)> more{};
};

// A program in a directory of its own, serving the domains the database was given.
struct ProgramDir {
    test_support::TempDir dir;
    explicit ProgramDir(const std::function<void(apptest::TestDatabase&)>& fill);
};

// Runs the program, a copy of it in the directory, on the traffic and prints the figures,
// the start (of the outage, the burst) outage_at in. during runs on a thread of its own from
// the start of the traffic. The program sees system_files in place of the system's (a
// resolv.conf of the bench's, say).
void run(const std::string& program, ProgramDir& where, const shown& how, const std::vector<request>& traffic,
         clock_type::duration outage_at, const std::function<void()>& during,
         const std::vector<test_support::BindMount>& system_files = {});

// What happens beside the traffic of a scenario where nothing does.
void nothing_meanwhile();

}  // namespace outage
