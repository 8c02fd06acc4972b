// Name resolution, kept to names that resolve from the local hosts file (no traffic leaves
// the machine), and the building of host entries from resolver records.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lar/exception.h"
#include "lar/host_entry.h"

namespace {

constexpr std::uint32_t loopback = 0x7F000001;

// A resolver record built by hand.
struct Record {
    Record(const char* name, std::vector<std::uint32_t> host_order, std::vector<const char*> alias_names)
        : aliases(alias_names.begin(), alias_names.end()) {
        for (std::uint32_t a : host_order) addresses.push_back(htonl(a));
        for (auto& a : addresses) address_list.push_back(reinterpret_cast<char*>(&a));
        address_list.push_back(nullptr);
        for (auto& a : aliases) alias_list.push_back(a.data());
        alias_list.push_back(nullptr);
        entry.h_name = const_cast<char*>(name);
        entry.h_aliases = alias_list.data();
        entry.h_addrtype = AF_INET;
        entry.h_length = 4;
        entry.h_addr_list = address_list.data();
    }
    std::vector<std::uint32_t> addresses;
    std::vector<std::string> aliases;
    std::vector<char*> address_list, alias_list;
    hostent entry{};
};

TEST(HostEntry, BuiltFromARecord) {
    Record record("mail.example", {0xC0A80001, 0x0A000002}, {"mx", "smtp", "mx"});
    sock_host_entry entry(&record.entry);
    EXPECT_EQ(entry.name, "mail.example");
    EXPECT_EQ(entry.aliases, (std::set<std::string>{"mx", "smtp"}));
    EXPECT_EQ(entry.addresses, (std::vector<std::uint32_t>{0xC0A80001, 0x0A000002}));
    EXPECT_EQ(entry.first_address(), "192.168.0.1");
    EXPECT_EQ(entry.address_strings(), (std::vector<std::string>{"192.168.0.1", "10.0.0.2"}));

    record.entry.h_aliases = nullptr;
    EXPECT_TRUE(sock_host_entry(&record.entry).aliases.empty());
}

TEST(HostEntry, IncompleteRecordsAreRefused) {
    Record no_address("host", {}, {});
    Record no_name("host", {loopback}, {});
    no_name.entry.h_name = nullptr;
    Record no_list("host", {loopback}, {});
    no_list.entry.h_addr_list = nullptr;
    const std::vector<const hostent*> records{nullptr, &no_address.entry, &no_name.entry, &no_list.entry};
    for (const hostent* bad : records) {
        try {
            sock_host_entry entry(bad);
            ADD_FAILURE() << "built";
        } catch (const lar::UnableToResolveAddressException& e) {
            EXPECT_STREQ(e.what(), "UnableToResolveAddressException");
        }
    }
}

TEST(Resolve, HostsFileNameAndDottedAddress) {
    ptr<sock_host_entry> local = sock_resolve("localhost", true);
    ASSERT_FALSE(local.is_null());
    EXPECT_EQ(local->first_address(), "127.0.0.1");

    ptr<sock_host_entry> dotted = sock_resolve("127.0.0.1", false);
    ASSERT_FALSE(dotted.is_null());
    EXPECT_EQ(dotted->addresses, std::vector<std::uint32_t>{loopback});
}

TEST(Resolve, ReverseLookup) {
    ptr<sock_host_entry> local = sock_reverse_lookup("127.0.0.1", true);
    ASSERT_FALSE(local.is_null());
    EXPECT_FALSE(local->name.empty());
    EXPECT_EQ(local->addresses.front(), loopback);

    for (const char* bad : {"no address", "255.255.255.255", "1.2.3.400"}) {
        EXPECT_TRUE(sock_reverse_lookup(bad, false).is_null()) << bad;
        try {
            sock_reverse_lookup(bad, true);
            ADD_FAILURE() << bad;
        } catch (const lar::UnableToResolveAddressException& e) {
            EXPECT_STREQ(e.what(), "Invalid IP address");
        }
    }
}

// A failed lookup leaves errno saying whether the resolver could look at all: a caller short
// of descriptors can give some back and ask again, one whose name has no address cannot.
TEST(Resolve, FailureSaysWhetherTheResolverCouldLook) {
    // A label longer than 63 bytes is refused before any query leaves the machine.
    const std::string no_such_name = std::string(70, 'a') + ".test";
    errno = EINVAL;
    EXPECT_TRUE(sock_resolve(no_such_name, false).is_null());
    EXPECT_EQ(errno, 0);
    errno = EINVAL;
    EXPECT_TRUE(sock_reverse_lookup("no address", false).is_null());
    EXPECT_EQ(errno, 0);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);  // the hosts file cannot be opened
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const bool resolved = !sock_resolve("localhost", false).is_null();
    const int error = errno;
    ::setrlimit(RLIMIT_NOFILE, &saved);  // before anything else: the sanitizers need descriptors
    EXPECT_FALSE(resolved);
    EXPECT_EQ(error, EMFILE);
    EXPECT_FALSE(sock_resolve("localhost", false).is_null());
}

// Lookups from many threads at once must each get their own, complete answer.
TEST(Resolve, ManyThreadsAtOnce) {
    constexpr int threads = 24;
    constexpr int rounds = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                ptr<sock_host_entry> entry = (t + round) % 2 ? sock_resolve("localhost", false)
                                                             : sock_reverse_lookup("127.0.0.1", false);
                if (entry.is_null() || entry->first_address() != "127.0.0.1" || entry->name.empty()) ++wrong;
            }
        });
    }
    for (auto& thread : running) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
