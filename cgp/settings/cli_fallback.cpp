/*
 * Decides whether the CLI can be used. cli_usable probes once, under its own lock, by opening a
 * session and asking for cluster domain defaults, and keeps the answer. A thrown failure is not
 * kept: retries are held off for cli_probe_backoff seconds after it, and it is logged only when
 * the credentials or port differ from the last logged failure. cli_answers checks the connection
 * afresh on each call.
 */
#include "cgp/settings/cli_fallback.h"

#include "cgp/cli/cli.h"
#include "lar/exception.h"
#include "lar/output.h"
#include "lar/text.h"

namespace cgp {

bool use_cli = true;

namespace settings_detail {

cli_probe_state& cli_probe() {
    static cli_probe_state state;
    return state;
}

lar::SimpleMutex& cli_probe_mutex() {
    static lar::SimpleMutex mutex;
    return mutex;
}

}  // namespace settings_detail

namespace {

// The client's message on one line: line feeds as "\n", carriage returns dropped, blanks and
// line breaks trimmed at both ends.
std::string one_line(std::string message) {
    lar::replace_all(message, "\n", "\\n");
    lar::replace_all(message, "\r", "");
    const auto first = message.find_first_not_of(" \r\n");
    if (first == std::string::npos) return std::string();
    const auto last = message.find_last_not_of(" \r\n");
    return message.substr(first, last - first + 1);
}

}  // namespace

bool cli_usable() {
    if (!use_cli) return false;
    lar::ScopedLock guard(settings_detail::cli_probe_mutex());
    settings_detail::cli_probe_state& probe = settings_detail::cli_probe();
    if (probe.probed) return probe.usable;
    // Missing credentials give false without marking the probe done, so credentials set later
    // still allow a probe.
    if (CLI::default_password.empty() || CLI::default_user.empty()) return false;
    if (std::time(nullptr) - probe.last_failure <= cli_probe_backoff) return false;
    try {
        CLI session;
        const bool answer = session.try_get_cluster_domain_defaults();
        session.quit();
        probe.usable = answer;
        probe.probed = true;
        return answer;
    } catch (const lar::Exception& failure) {
        probe.last_failure = std::time(nullptr);
        // User, password and port joined as one key; a repeated failure with the same settings
        // logs nothing.
        const std::string key = CLI::default_user + CLI::default_password + std::to_string(CLI::default_port);
        if (key != probe.last_failure_key) {
            probe.last_failure_key = key;
            lar::logline() << "Unable to use CLI, please verify your settings";
            lar::logline() << "CLI module reported: " << one_line(failure.get_message());
        }
        return false;
    }
}

bool cli_answers() {
    if (!use_cli) return false;
    try {
        CLI session;
        session.get_current_controller();
        session.quit();
        return true;
    } catch (const lar::Exception&) {
        return false;
    }
}

}  // namespace cgp
