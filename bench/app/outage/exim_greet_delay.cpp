// A primary slow to greet at its connection cap: the real Exim of exim.h, final destination of
// 300 domains, at its default cap of 20 connections, whose connect ACL holds each greeting 1 s
// (as a primary that looks its client up in DNS lists before greeting it), given a message to
// 40 recipients over 40 of its domains, one each, every other one unknown to it, 1 s in and again
// every 15 s for 60 s (4 messages, each recipient a new address); nothing else. The helper's
// sessions still awaiting their greeting count against Exim's cap as much as those it is
// using, and each tarpitted check holds a session 20 s. Every verdict is the primary's: it
// answers each check within the reply limit, so that an unknown address accepted unchecked is
// a wrong verdict. Lists the FAILUREs by text, and tells from the program's log every address
// routed unchecked, known ones too. Needs root.
// - exim-greet-delay

#include <string>

#include "exim.h"
#include "harness.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto first_at = 1s, every = 15s, messages_length = 60s;
constexpr unsigned recipients = 40;

// Exim takes an ACL's text in place of its name, so that the fixture's own ACL section stays
// as it is.
constexpr const char* greeting_held = "acl_smtp_connect = accept delay = 1s";

unsigned messages() { return static_cast<unsigned>((messages_length - first_at) / every + 1); }

// Recipient i of domain i; every other one known, the domains of the known ones taking turns
// from one message to the next.
std::vector<request> greeted_traffic(std::uint16_t port) {
    return messages_traffic(first_at, every, messages_length, recipients, recipients, port,
                            [](unsigned message, unsigned i) { return (message + i) % 2 == 0; });
}

}  // namespace

void exim_greet_delay(const std::string& program) {
    const std::string name = "exim-greet-delay";
    run_on_many_domains_exim(program,
                             {name,
                              name +
                                  ": an Exim of 300 domains at its cap of 20 connections, greeting each 1 s late, "
                                  "refusing unknown recipients after 20 s (+10 s each before it), a message to 40 "
                                  "recipients over 40 of its domains, half unknown, 1 s in and every 15 s, 60 s",
                              15s,
                              {"its domains", "(none)"},
                              true,
                              true},
                             numbered_mailboxes(recipients * messages()), greeted_traffic, first_at, greeting_held);
}

}  // namespace outage
