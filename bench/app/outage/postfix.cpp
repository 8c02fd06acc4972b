/*
 * Builds the Postfix primaries of the scenarios: several servers, each serving its own numbered
 * domains, with steady traffic spread over them and a program directory that maps every domain to
 * its server; or one Postfix of many domains, run together with a policy service. Callers start
 * the servers first, since both the traffic and the directory need their ports.
 */
#include "postfix.h"

#include <cstdio>

#include "policy_service.h"
#include "traffic.h"

namespace outage {

// The set holds alice0 up to alice<count-1>, so count 3 gives alice0, alice1 and alice2.
std::set<std::string> numbered_mailboxes(unsigned count) {
    std::set<std::string> names;
    for (unsigned i = 0; i < count; ++i) names.insert("alice" + std::to_string(i));
    return names;
}

std::string postfix_domain(unsigned p, unsigned i) {
    return "p" + std::to_string(p) + "d" + std::to_string(i) + ".test";
}

// Only the first primary gets first_extra_config. If any server does not run, the reason is
// printed and an empty vector is returned; the servers already started are destroyed with it, and
// callers check for empty.
std::vector<std::unique_ptr<apptest::PostfixServer>> start_postfix(const char* scenario,
                                                                   const std::string& first_extra_config) {
    std::vector<std::unique_ptr<apptest::PostfixServer>> postfix;
    for (unsigned p = 0; p < postfix_primaries; ++p) {
        std::vector<std::string> domains;
        for (unsigned i = 0; i < postfix_domains_each; ++i) domains.push_back(postfix_domain(p, i));
        postfix.push_back(std::make_unique<apptest::PostfixServer>(domains, std::set<std::string>{"alice"},
                                                                   p == 0 ? first_extra_config : ""));
        if (!postfix.back()->running()) {
            std::printf("%s: Postfix does not run: %s\n", scenario, postfix.back()->failure().c_str());
            return {};
        }
    }
    return postfix;
}

std::vector<request> postfix_traffic(const std::vector<std::unique_ptr<apptest::PostfixServer>>& postfix,
                                     clock_type::duration length) {
    // The pace is 200 requests a second. Request n goes to primary n % postfix_primaries and to
    // domain (n / postfix_primaries) % postfix_domains_each. With 3 primaries and 100 domains
    // each, n = 7 goes to primary 1, domain 2. The local part u<n> is never the mailbox alice, so
    // every address is unknown, and only primary 0's addresses count as the failed primary's.
    return steady(length, 200, [&postfix](unsigned n) {
        const unsigned p = n % postfix_primaries;
        return for_address("u" + std::to_string(n), postfix_domain(p, n / postfix_primaries % postfix_domains_each),
                           postfix[p]->port(), false, p == 0);
    });
}

ProgramDir postfix_program_dir(const std::vector<std::unique_ptr<apptest::PostfixServer>>& postfix) {
    return ProgramDir([&](apptest::TestDatabase& db) {
        // Every domain points at its own server's port on 127.0.0.1.
        for (unsigned p = 0; p < postfix_primaries; ++p)
            for (unsigned i = 0; i < postfix_domains_each; ++i)
                db.add_server(postfix_domain(p, i), "127.0.0.1", postfix[p]->port(), 1);
    });
}

std::set<std::string> stream_mailboxes(clock_type::duration length, unsigned per_second) {
    // Whole seconds only. 60 s at 20 a second gives 1201 names, alice0 to alice1200.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length).count();
    return numbered_mailboxes(per_second * static_cast<unsigned>(seconds) + 1);
}

std::unique_ptr<apptest::PostfixServer> many_domains_postfix(const std::string& scenario,
                                                             const std::set<std::string>& mailboxes,
                                                             const std::string& extra_config) {
    std::vector<std::string> domains;
    for (unsigned i = 0; i < many_domains; ++i) domains.push_back(many_domain(i));
    auto postfix = std::make_unique<apptest::PostfixServer>(domains, mailboxes, extra_config);
    if (postfix->running()) return postfix;
    std::printf("%s: Postfix does not run: %s\n\n", scenario.c_str(), postfix->failure().c_str());
    return nullptr;
}

void run_on_many_domains_postfix(const std::string& program, const shown& how,
                                 const apptest::PolicyService& service, const std::set<std::string>& mailboxes,
                                 const std::function<std::vector<request>(std::uint16_t port)>& traffic,
                                 clock_type::duration at_start, const std::function<void()>& during) {
    // The first and only server asks the policy service first. The traffic is built only after the
    // server's port is known. The count of answered policy requests is printed once run returns.
    const auto postfix = many_domains_postfix(how.name, mailboxes, apptest::policy_first(service.port()));
    if (!postfix) return;
    ProgramDir where = many_domains_dir(postfix->port());
    run(program, where, how, traffic(postfix->port()), at_start, during);
    std::printf("  policy requests answered: %u\n\n", service.answered());
}

}  // namespace outage
