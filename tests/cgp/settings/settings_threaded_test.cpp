// Routings and lookups from several threads while the router table is reloaded and the
// domains are rescanned: every answer is one that a whole table gives, never a mix.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cgp/address/address.h"
#include "cgp/settings/router_load.h"
#include "cgp/settings/router_loop.h"
#include "cgp/settings/settings_lookups.h"
#include "cgp/settings/settings_tables.h"
#include "settings_tree.h"

namespace {

using cgp::address_pair;

// Each of the four threads runs this many iterations, so the reloading thread writes router_b 75
// times and router_a 75 times.
constexpr int rounds = 150;

// Two router tables that route the same addresses differently.
const char* const router_a = "<a@x> = b@x\n<b@x> = c@one.smtp\nx = main.example\n";
const char* const router_b = "<a@x> = c@two.smtp\nmain.example = relay.local\n";

TEST(SettingsThreads, LookupsWhileRouterReloadsAndDomainsRescan) {
    settings_test::build_settings_tree();
    settings_test::put("Settings/Router.settings", "{ GlobalAliases = { info = boss; }; }");
    settings_test::put("Settings/Router.data", router_a);
    // The file starts at time 1000. Each rewrite in the reloading thread gets a later, distinct
    // time of 1001 + i.
    settings_test::set_mtime("Settings/Router.data", 1000);
    ASSERT_TRUE(cgp::load_router());
    cgp::scan_domains(settings_test::shared_base);

    std::atomic<bool> failed{false};
    // check only ever sets the shared atomic flag and never clears it, so one wrong answer in any
    // thread fails the test at the end.
    auto check = [&](bool ok) {
        if (!ok) failed = true;
    };

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            // Even rounds write router_b, so the first reload (i = 0) switches away from the table
            // loaded above. The last round (i = 149) writes router_a.
            const bool second = i % 2 == 0;
            settings_test::put("Settings/Router.data", second ? router_b : router_a);
            settings_test::set_mtime("Settings/Router.data", 1001 + i);
            check(cgp::load_router());
            cgp::scan_domains(settings_test::shared_base);
        }
    });
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                const address_pair routed = cgp::route({"a", "x"});
                // Each answer must be the full result of one table. A partial answer such as b@x,
                // or an address mixing the two tables, fails the check.
                check(routed == address_pair{"c", "one.smtp"} || routed == address_pair{"c", "two.smtp"});
                const address_pair user = cgp::route({"u", "x"});
                check(user == address_pair{"u", "main.example"} || user == address_pair{"u", "x"});
                // The global alias comes from Router.settings, which is never rewritten, so it
                // must hold under both tables.
                check(cgp::route({"info", "any.example"}).first == "boss");
                check(cgp::route({"u", "[10.1.1.1]"}).second != "");
            }
        });
    }
    // These lookups read only the settings tree, which the loop above rescans but never changes.
    // Each answer must therefore stay fixed on every round, including the account count of 6.
    threads.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
            check(cgp::real_account_address("inbox#al+x@alias.example") == "alice@main.example");
            check(cgp::mailbox_path({"user", "second.example"}, "Sent") ==
                  "Domains/second.example/user.macnt/Sent.mdir");
            check(cgp::is_list_address({"news-on", "main.example"}));
            check(cgp::count_all_accounts(false, false, false) == 6);
            check(!cgp::is_router_target({"nobody", "x"}));
            std::string literal = "[10.1.1.1]";
            // ip_to_domain rewrites its argument in place, so a fresh literal is built each round.
            cgp::ip_to_domain(literal);
            check(literal == "main.example");
        }
    });
    // All threads are joined before failed is read, so every check has finished.
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

}  // namespace
