// The program with short time limits for the SMTP client, so that tests of silent servers
// take a second instead of half a minute. Built for the tests only, in four variants:
// - mervale_short_limits: every wait on a server 1 s; the wait for another request's check
//   of a domain stays shorter than a reply may take, as in the real program; a check counts as
//   stuck after the real program's second, as long as a reply may take here, whether it has
//   answered RCPT before or not.
// - mervale_silence_limits (SILENCE_LIMITS): the real program's limits, a tenth as long, so
//   that a primary's silence is told before a reply's limit runs out, as in the real
//   program; the set-aside time longer than the tests' traffic (a sixth as long as the
//   real one), so that no request of theirs becomes a retry.
// - mervale_outage_limits (OUTAGE_LIMITS): every limit of the real program a tenth as long,
//   the set-aside time and a host name's address lifetime included, so that a test of an
//   outage sees several retries, and a resolver's outage outlasts an address's lifetime.
// - mervale_lifetime_limits (LIFETIME_LIMITS): the real program's limits but a host name's
//   address lifetime, a tenth as long, so that the names resolved before a resolver's outage
//   come due for a new lookup within seconds of it.
#include "app/mervale.h"

int main(int argc, char** argv) {
    Mervale::time_limits limits;
#if defined(LIFETIME_LIMITS)
    limits.address_lifetime_ms = 6000;
#elif defined(OUTAGE_LIMITS)
    limits.connect_ms = 1000;
    limits.reply_ms = 3000;
    limits.domain_wait_ms = 1000;
    limits.quit_ms = 200;
    limits.silence_ms = 1000;
    limits.set_aside_ms = 3000;
    limits.lookup_retry_ms = 3000;
    limits.address_lifetime_ms = 6000;
    limits.stuck_ms = 100;
    limits.stuck_answers_ms = 500;
    limits.known_name_wait_ms = 100;
#elif defined(SILENCE_LIMITS)
    limits.connect_ms = 1000;
    limits.reply_ms = 3000;
    limits.domain_wait_ms = 1000;
    limits.quit_ms = 200;
    limits.silence_ms = 1000;
    limits.set_aside_ms = 5000;
    limits.lookup_retry_ms = 3000;
    limits.stuck_ms = 100;
    limits.stuck_answers_ms = 500;
    limits.known_name_wait_ms = 100;
#else
    limits.connect_ms = 1000;
    limits.reply_ms = 1000;
    limits.domain_wait_ms = 300;
    limits.silence_ms = 1000;
    limits.stuck_answers_ms = 1000;
    limits.set_aside_ms = 2000;
    limits.lookup_retry_ms = 2000;
    limits.known_name_wait_ms = 100;
#endif
    Mervale application(limits);
    return application.run(argc, argv);
}
