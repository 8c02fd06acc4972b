// A primary quiet but for a dictionary attack on one of its 300 domains, at 10 new addresses a
// second, 9 in 10 unknown to it, for 50 s, whose unknown recipients (or every recipient) it
// answers late on purpose, well within the reply limit: each check of the attacked domain
// holds its session 20 s while the domain's next requests wait their turn. An unknown address
// accepted unchecked is a wrong verdict, whichever domain; a refusal to ask again is counted
// apart. Needs root for Exim and Postfix.
// - quiet-exim-attack: the real Exim of exim.h (unknown recipients refused after 20 s and 10 s
//   more for each before it since MAIL), its other 299 domains asked one new address every
//   10 s, every other one known.
// - quiet-scripted-tarpit: a scripted primary refusing unknown recipients after 20 s and
//   accepting known ones at once; nothing else.
// - quiet-policy-postfix20, quiet-policy-postfix14: a real Postfix whose policy service answers
//   the attacked domain's recipients after 20 s (14 s) and the others' in 30 ms; nothing else.
//   Prints the policy requests answered too.

#include <chrono>
#include <string>

#include "exim.h"
#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto attack_length = 50s, others_every = 10s;
constexpr unsigned attack_per_second = 10;
const kinds attack_alone{"attacked domain", "no other domains"};

// The attack alone, on the first of the 300 domains (the studied one of one_of_many_traffic)
// at the primary at port.
std::vector<request> attack_traffic(std::uint16_t port) {
    return domains_traffic(attack_length, attack_per_second, 1, many_domain, port, 10, true);
}

std::set<std::string> attack_mailboxes() { return stream_mailboxes(attack_length, attack_per_second); }

void quiet_policy_postfix(const std::string& program, const std::string& name, std::chrono::seconds late) {
    const apptest::PolicyService service(
        false, apptest::PolicyService::by_domain({{many_domain(0), late}}, policy_answer));
    run_on_many_domains_postfix(
        program,
        {name,
         name + ": a Postfix of 300 domains whose policy service answers one domain's recipients in " +
             std::to_string(late.count()) +
             " s and the others' in 30 ms, a dictionary attack on that domain at 10/s, 9 in 10 unknown, nothing "
             "else, 50 s",
         5s, attack_alone, true},
        service, attack_mailboxes(), attack_traffic);
}

}  // namespace

void quiet_exim_attack(const std::string& program) {
    run_on_many_domains_exim(
        program,
        {"quiet-exim-attack",
         "quiet-exim-attack: an Exim of 300 domains refusing unknown recipients after 20 s (+10 s each before it), "
         "a dictionary attack on one of them at 10/s, 9 in 10 unknown, beside the other 299 at one every 10 s, "
         "every other known, 50 s",
         5s,
         {"attacked domain", "other domains"},
         true},
        attack_mailboxes(), [](std::uint16_t port) {
            return one_of_many_traffic(attack_length, attack_per_second, others_every, port);
        });
}

void quiet_scripted_tarpit(const std::string& program) {
    const Tarpit primary([](unsigned) { return std::chrono::seconds(20); }, false);
    ProgramDir where = many_domains_dir(primary.port());
    run(program, where,
        {"quiet-scripted-tarpit",
         "quiet-scripted-tarpit: a scripted primary of 300 domains refusing unknown recipients after 20 s, "
         "known ones at once, a dictionary attack on one of them at 10/s, 9 in 10 unknown, nothing else, 50 s",
         5s, attack_alone, true},
        attack_traffic(primary.port()), 0s, nothing_meanwhile);
}

void quiet_policy_postfix20(const std::string& program) {
    quiet_policy_postfix(program, "quiet-policy-postfix20", 20s);
}

void quiet_policy_postfix14(const std::string& program) {
    quiet_policy_postfix(program, "quiet-policy-postfix14", 14s);
}

}  // namespace outage
