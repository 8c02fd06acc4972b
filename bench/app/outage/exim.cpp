#include "exim.h"

#include <cstdio>

#include "exim_server.h"
#include "traffic.h"

namespace outage {

void run_on_many_domains_exim(const std::string& program, const shown& how, const std::set<std::string>& mailboxes,
                              const std::function<std::vector<request>(std::uint16_t port)>& traffic,
                              clock_type::duration at_start, const std::string& extra_main) {
    std::vector<std::string> domains;
    for (unsigned i = 0; i < many_domains; ++i) domains.push_back(many_domain(i));
    apptest::EximServer exim(domains, mailboxes, apptest::EximServer::tarpit_delay, extra_main);
    if (!exim.running()) {
        std::printf("%s: Exim does not run: %s\n\n", how.name.c_str(), exim.failure().c_str());
        return;
    }
    ProgramDir where = many_domains_dir(exim.port());
    run(program, where, how, traffic(exim.port()), at_start, nothing_meanwhile);
}

}  // namespace outage
