// More served domains than the program has descriptors: kept sessions that no request uses
// give theirs back, least recently used first, and no verdict is lost. The domains stand two
// to a primary, as many as may keep their sessions idle on one.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include "app_fixture.h"
#include "smtp_peer.h"

namespace apptest {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer_build = true;
#else
constexpr bool address_sanitizer_build = false;
#endif
#else
constexpr bool address_sanitizer_build = false;
#endif

constexpr rlim_t program_descriptors = 1024;
constexpr unsigned domains = 1100;
constexpr unsigned domains_per_primary = 2;
// The test's own side of every session, its listeners and the ports they hold, and what the
// test runner holds.
constexpr rlim_t test_descriptors = domains + 2 * (domains / domains_per_primary) + 256;

class DescriptorLimit : public AppFixture {
protected:
    // Limits the running program to count descriptors (its soft limit; the program never
    // raises it, and the hard limit stays so that the test can give them back).
    void limit_descriptors(rlim_t count) {
        rlimit limit{};
        ASSERT_EQ(prlimit(app().pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
        limit.rlim_cur = count;
        ASSERT_EQ(prlimit(app().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    }
    // Lifts the running program's soft limit to its hard one.
    void give_descriptors_back() {
        rlimit limit{};
        ASSERT_EQ(prlimit(app().pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(prlimit(app().pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    }
    // Serves d0.test ... from one peer at server_host, listening on a port for every two
    // domains, limits the program to limit descriptors and asks for an unknown address of
    // each domain in turn: every one is refused and cached, and the sessions kept open stay
    // within the limit.
    void every_domain_gets_its_verdict(unsigned count, const std::string& server_host, rlim_t limit) {
        SmtpPeer peer({}, 0, (count + domains_per_primary - 1) / domains_per_primary);
        peer.set_recording(false);
        db().exec("BEGIN");
        for (unsigned i = 0; i < count; ++i)
            db().add_server("d" + std::to_string(i) + ".test", server_host, peer.port(i / domains_per_primary), 1);
        db().exec("COMMIT");
        close_db();
        start();
        limit_descriptors(limit);

        for (unsigned i = 0; i < count; ++i) {
            const unsigned seq = i + 1;
            ASSERT_EQ(ask(seq, "nobody@d" + std::to_string(i) + ".test"),
                      std::to_string(seq) + " ERROR Username not found")
                << ::testing::PrintToString(app().log_of(seq));
        }
        EXPECT_LT(peer.open_connections(), limit);
        EXPECT_EQ(db().cache_rows().size(), count);
        // UndefinedBehaviorSanitizer checks a virtual call on a type it has not yet seen there
        // by probing memory through a pipe of its own; at the limit it gets no pipe and reports
        // an invalid object that is none. Whether such a call comes at the end is up to the
        // scheduler: the program's end waits for its last request thread (copying a shared
        // pointer) only when that thread has not quite finished. The end gets its descriptors
        // back; serving beyond the limit is checked above.
        if (address_sanitizer_build) give_descriptors_back();
        EXPECT_EQ(finish(), 0) << app().error_text();
    }
    // The lowest descriptor number the program does not use: a new descriptor takes it.
    rlim_t lowest_free_descriptor() {
        std::set<rlim_t> held;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(app().pid()) + "/fd"))
            held.insert(std::stoul(entry.path().filename().string()));
        rlim_t free = 0;
        while (held.count(free)) ++free;
        return free;
    }
};

TEST_F(DescriptorLimit, EveryUnknownAddressIsRefusedBeyondTheLimit) {
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < test_descriptors) GTEST_SKIP() << "the test needs " << test_descriptors << " descriptors";
    own.rlim_cur = std::max(own.rlim_cur, test_descriptors);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

    every_domain_gets_its_verdict(domains, "127.0.0.1", program_descriptors);
}

// Rows that name the primary by a host name: looking the name up needs a descriptor too (for
// the hosts file), and kept sessions give theirs back for it as they do for a socket.
TEST_F(DescriptorLimit, HostNameRowsAreResolvedBeyondTheLimit) {
    constexpr rlim_t few_descriptors = 40;
    constexpr unsigned named_domains = 60;
    every_domain_gets_its_verdict(named_domains, "localhost", few_descriptors);
}

// No descriptor to be had and no kept session to give one back: the check fails open and
// the log says why.
TEST_F(DescriptorLimit, NoDescriptorLeftIsLoggedForWhatItIs) {
    // UndefinedBehaviorSanitizer checks a pointer by writing it to a pipe of its own: with no
    // descriptor left, every such check in the program under test reports an error.
    if (address_sanitizer_build) GTEST_SKIP() << "the sanitizers of this build need descriptors of their own";
    SmtpPeer peer;
    db().add_server("example.test", "127.0.0.1", peer.port(), 1);
    close_db();
    start();
    limit_descriptors(lowest_free_descriptor());
    EXPECT_EQ(ask(1, "nobody@example.test"), "1 ROUTED " + route("nobody", "example.test", peer.port()));
    EXPECT_EQ(
        app().log_of(1),
        (std::vector<std::string>{
            "Thread processing started", "Address not found in cache or cache expired, verifying with server.",
            "Unable to create a socket for server 127.0.0.1 (127.0.0.1): Too many open files",
            "Unable to find a valid connection for domain example.test", "Routing", "Thread processing done"}));
    EXPECT_EQ(peer.connections(), 0u);
    EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace apptest
