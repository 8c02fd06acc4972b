/*
 * Starts a real Exim that serves every domain of many_domain, then runs a scenario on it.
 * run_on_many_domains_exim asks many_domains_exim for the server, stops when none started, points
 * the program's directory at its port and runs the traffic built for that port.
 */
#include "exim.h"

#include <cstdio>

#include "traffic.h"

namespace outage {

std::unique_ptr<apptest::EximServer> many_domains_exim(const std::string& scenario,
                                                       const std::set<std::string>& mailboxes,
                                                       const std::string& extra_main,
                                                       const std::string& unknown_delay) {
    std::vector<std::string> domains;
    // One entry per index from 0 to many_domains - 1, the same names the traffic uses.
    for (unsigned i = 0; i < many_domains; ++i) domains.push_back(many_domain(i));
    auto exim = std::make_unique<apptest::EximServer>(domains, mailboxes, unknown_delay, extra_main);
    if (exim->running()) return exim;
    std::printf("%s: Exim does not run: %s\n\n", scenario.c_str(), exim->failure().c_str());
    return nullptr;
}

void run_on_many_domains_exim(const std::string& program, const shown& how, const std::set<std::string>& mailboxes,
                              const std::function<std::vector<request>(std::uint16_t port)>& traffic,
                              clock_type::duration at_start, const std::string& extra_main) {
    const auto exim = many_domains_exim(how.name, mailboxes, extra_main);
    // A null Exim was already reported on standard output, so the scenario is skipped.
    if (!exim) return;
    ProgramDir where = many_domains_dir(exim->port());
    run(program, where, how, traffic(exim->port()), at_start, nothing_meanwhile);
}

}  // namespace outage
