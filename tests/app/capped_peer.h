#pragma once

// A scripted primary that takes a few sessions at once, whoever the client, as a primary at its
// connection cap does (Postfix's smtpd_client_connection_count_limit, Exim's
// smtp_accept_max_per_host): it greets every session beyond them with "421 4.3.2 Too many
// concurrent SMTP connections" and closes it, and answers the rest as its SmtpPeer does. A
// session is counted from the moment it connects to the moment either side closes it, or a
// while past its QUIT (Exim counts one until it has reaped the process that served it); each
// greeting may be held back (a connect ACL's delay). Counts the greetings it refused.

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "smtp_peer.h"

namespace apptest {

class CappedPeer {
public:
    struct limits {
        unsigned sessions_at_once = 1;
        std::chrono::milliseconds greeting_held{0};       // each greeting, 220 or 421
        std::chrono::milliseconds counted_after_quit{0};  // a session said goodbye to
    };

    // answer: how the commands of the sessions it takes are answered (the peer's own way when
    // empty).
    CappedPeer(limits cap, std::set<std::string> known, SmtpPeer::responder answer = {});
    CappedPeer(const CappedPeer&) = delete;
    CappedPeer& operator=(const CappedPeer&) = delete;

    std::uint16_t port() const { return peer.port(); }
    SmtpPeer& smtp() { return peer; }
    unsigned refused() const;  // greetings said 421

private:
    PeerAnswer greet();

    using clock_type = std::chrono::steady_clock;
    const limits cap;
    SmtpPeer::responder answer;
    mutable std::mutex mutex;                  // guards refusing, refusals and quits
    unsigned refusing = 0;                     // sessions being greeted with 421
    unsigned refusals = 0;                     // greetings said 421
    std::deque<clock_type::time_point> quits;  // when the sessions still counted said QUIT
    SmtpPeer peer;                             // last: its threads use the rest
};

}  // namespace apptest
