// A primary that takes few connections from one client: a real Sendmail (sendmail.h), final
// destination of the 300 domains of traffic.h, with FEATURE(`conncontrol') and the access
// map's "ClientConn:127.0.0.1 2" (nothing exempts this backup on 127.0.0.1). Its daemon
// counts a client's connections by the processes serving them, each until the daemon has
// reaped it, a little after it answered QUIT (a connection opened at once after the answer is
// refused, one 10 ms later is not, on this machine); conncontrol's `terminate'
// greets a connection beyond the limit with "421 4.3.2 Too many open connections." and closes
// it (plain, it would greet it and refuse its MAIL and RCPT with 452). Unknown recipients are
// refused at once. Every verdict is the primary's: an unknown address accepted unchecked is a
// wrong verdict. Lists the FAILUREs by text, tells from the program's log every address routed
// unchecked, known ones too, and prints the connections Sendmail logged and how many of them
// it refused for its limit, and the 90th percentile and the slowest of the replies. Needs
// root.
// - sendmail-per-client2: a message to 36 recipients over 12 of its domains, 3 each, half
//   unknown, 1 s in and again every 15 s for 60 s (4 messages, 144 requests).

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "figures.h"
#include "harness.h"
#include "postfix.h"
#include "scenarios.h"
#include "sendmail.h"
#include "traffic.h"

namespace outage {

void sendmail_per_client2(const std::string& program) {
    const std::string name = "sendmail-per-client2";
    std::vector<std::string> domains;
    for (unsigned i = 0; i < many_domains; ++i) domains.push_back(many_domain(i));
    SendmailServer primary(domains, numbered_mailboxes(twelve_domains_requests),
                           "FEATURE(`conncontrol', `', `terminate')dnl\n", {"ClientConn:127.0.0.1 2"});
    if (!primary.running()) {
        std::printf("%s: Sendmail does not run: %s\n\n", name.c_str(), primary.failure().c_str());
        return;
    }
    run_counting_connections(
        program, name,
        "a Sendmail of 300 domains taking 2 connections from one client, a message to 36 "
        "recipients over 12 of its domains, half unknown, 1 s in and every 15 s, 60 s",
        primary.port(), [&primary] { return primary.log(); }, sendmail_connections,
        twelve_domains_messages(primary.port()), twelve_domains_first_at);
}

}  // namespace outage
