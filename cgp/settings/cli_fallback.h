#pragma once

// Whether the mail server's command-line interface (cgp::CLI, with its static defaults) can
// stand in where the settings files do not answer: a probe whose success is kept for the
// life of the process and whose failures are retried after a back-off, and a plain
// reachability query.

#include <ctime>
#include <string>

#include "lar/mutex.h"

namespace cgp {

// False: both functions below answer false at once. Set only by the embedding program,
// before it starts threads.
extern bool use_cli;

// A failed probe is not repeated for this many seconds.
inline constexpr std::time_t cli_probe_backoff = 19;

// True when a session with the default settings logs in and the server answers
// "GetClusterDomainDefaults" with success; a success is kept for good. Without a default
// user or password nothing is tried. A failure is logged (two lines) the first time it
// happens with a given default user, password and port. Probes run one at a time.
bool cli_usable();

// True when a session with the default settings logs in and answers
// "GetCurrentController". Nothing is kept and nothing is logged.
bool cli_answers();

namespace settings_detail {

// The probe's state, guarded by cli_probe_mutex().
struct cli_probe_state {
    bool probed = false;
    bool usable = false;
    std::time_t last_failure = 0;
    std::string last_failure_key;  // default user, password and port of the last failure logged
};
cli_probe_state& cli_probe();
lar::SimpleMutex& cli_probe_mutex();

}  // namespace settings_detail

}  // namespace cgp
