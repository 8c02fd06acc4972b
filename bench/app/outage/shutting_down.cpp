// A primary shutting down: a scripted primary of 300 domains that answers at once, knowing the
// addresses whose local part begins with "alice", until 8 s in, and from then on greets every
// new session with "421 4.3.2 Service shutting down" and closes it, while it goes on answering
// on the sessions already open, as a server finishing its sessions before it stops. It is
// given 5 new addresses a second, each of another of its domains, half of them unknown to it,
// for 20 s. From the shutdown on, only a session the helper kept open can still ask it: an
// unknown address routed unchecked from then on is no wrong verdict. Lists the FAILUREs by
// text, tells from the program's log every address routed unchecked, known ones too, and
// prints the connections the primary saw and how many it greeted with 421, the 90th
// percentile and the slowest of the replies, and of the requests sent from the shutdown on,
// those refused (FAILURE) and those routed unchecked, and when the last refused and the first
// routed unchecked were sent.
// - scripted-shutting-down

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "figures.h"
#include "harness.h"
#include "primaries.h"
#include "scenarios.h"
#include "smtp_peer.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto shutdown_at = 8s, length = 20s;
constexpr unsigned per_second = 5;

// The scripted primary, answering until shut_down(). Owns its peer.
class ShuttingDown {
public:
    ShuttingDown() {
        peer.set_recording(false);
        peer.set_greeting([this](unsigned) {
            if (!shutting) return apptest::say("220 primary.test ESMTP ready");
            ++refused;
            apptest::PeerAnswer bye = apptest::say("421 4.3.2 Service shutting down");
            bye.close = true;
            return bye;
        });
        peer.set_responder([this](const std::string& command, unsigned) { return answer_by_name(peer, command); });
    }
    std::uint16_t port() const { return peer.port(); }
    void shut_down() { shutting = true; }
    connections_seen seen() const { return {peer.connections(), refused.load()}; }

private:
    std::atomic<bool> shutting{false};
    std::atomic<unsigned> refused{0};                 // sessions greeted with 421 so far
    apptest::SmtpPeer peer{std::set<std::string>{}};  // last: its threads use the rest
};

}  // namespace

void scripted_shutting_down(const std::string& program) {
    const std::string name = "scripted-shutting-down";
    ShuttingDown primary;
    ProgramDir where = many_domains_dir(primary.port());
    std::vector<request> traffic = domains_traffic(length, per_second, many_domains, many_domain, primary.port(), 2,
                                                   true);
    unchecked_allowed_from(traffic, shutdown_at);
    run(program, where,
        {name,
         name + ": a scripted primary of 300 domains greeting every new session with 421 from 8 s in, answering on "
                "those open, 5/s over its domains, each request another domain, half unknown, 20 s",
         4s,
         {"its domains", "(none)"},
         true,
         true,
         primary_figures([&primary] { return primary.seen(); }, shutdown_at)},
        traffic, shutdown_at, [&primary] {
            std::this_thread::sleep_for(shutdown_at);
            primary.shut_down();
        });
}

}  // namespace outage
