// The resolver: the domain scan, the tables it fills and the lookups over them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cgp/address/address.h"
#include "cgp/settings/settings_lookups.h"
#include "cgp/settings/settings_tables.h"
#include "lar/text.h"
#include "settings_tree.h"
#include "watchdog.h"

namespace {

using cgp::address_pair;
using names = std::set<std::string>;

class Settings : public testing::Test {
protected:
    static void SetUpTestSuite() {
        settings_test::build_settings_tree();
        cgp::default_domain.clear();
    }
    void SetUp() override { cgp::scan_domains(settings_test::shared_base); }
};

TEST_F(Settings, ScanFindsDomainsAndTheirDirectories) {
    lar::ScopedLock guard(cgp::settings_tables_mutex());
    EXPECT_EQ(cgp::local_domains, (names{"main.example", "second.example"}));
    EXPECT_EQ(cgp::shared_domains, (names{"base.example", "shared.example"}));
    EXPECT_EQ(cgp::all_domains, (names{"base.example", "main.example", "second.example", "shared.example"}));
    EXPECT_EQ(cgp::domain_directory_table,
              (std::unordered_map<std::string, std::string>{{"main.example", "Accounts"},
                                                            {"second.example", "Domains/second.example"},
                                                            {"shared.example", "SharedDomains/shared.example"},
                                                            {"base.example", "SharedBase/base.example"}}));
    EXPECT_EQ(cgp::domain_alias_table["main.example"], (names{"alias.example", "other.example"}));
    EXPECT_EQ(cgp::group_table["main.example"], names{"staff"});
    EXPECT_EQ(cgp::list_table["main.example"], names{"news"});
    EXPECT_EQ(cgp::ip_domain_table,
              (std::unordered_map<std::string, std::string>{
                  {"[10.1.1.1]", "main.example"}, {"10.1.1.3", "main.example"}, {"10.1.1.2", "second.example"}}));
    EXPECT_EQ(cgp::ip_fallback_domain, "second.example");
    EXPECT_EQ(cgp::latest_domain_alias_time(), settings_test::domain_aliases_time);
}

TEST_F(Settings, AliasesAndMailingListAliases) {
    struct {
        address_pair input;
        bool found;
        std::string account;
    } cases[] = {
        {{"al", "main.example"}, true, "alice"},
        {{"ally", "main.example"}, true, "alice"},
        {{"robert", "main.example"}, true, "bob"},
        {{"alice", "main.example"}, false, "alice"},
        {{"al", "second.example"}, false, "al"},
        {{"al", "unknown.example"}, false, "al"},
        {{"news-subscribe", "main.example"}, true, "news"},
        {{"news-report", "main.example"}, true, "news"},
        {{"news-admin", "main.example"}, true, "alice"},  // aliases.data came first
        {{"news-other", "main.example"}, false, "news-other"},
    };
    for (auto& c : cases) {
        address_pair address = c.input;
        EXPECT_EQ(cgp::resolve_alias(address), c.found) << c.input.first;
        EXPECT_EQ(address, (address_pair{c.account, c.input.second})) << c.input.first;
    }
}

TEST_F(Settings, ForwardersGroupsAndLists) {
    EXPECT_TRUE(cgp::is_forwarder({"fwd", "main.example"}));
    EXPECT_FALSE(cgp::is_forwarder({"gone", "main.example"}));  // an empty target is no forwarder
    EXPECT_FALSE(cgp::is_forwarder({"fwd", "second.example"}));
    EXPECT_TRUE(cgp::is_group({"staff", "main.example"}));
    EXPECT_FALSE(cgp::is_group({"nobody", "main.example"}));  // empty settings: no group
    EXPECT_TRUE(cgp::is_list_address({"news", "main.example"}));
    EXPECT_TRUE(cgp::is_list_address({"news-anything", "main.example"}));
    EXPECT_FALSE(cgp::is_list_address({"newsletter", "main.example"}));
    EXPECT_FALSE(cgp::is_list_address({"list", "main.example"}));
    EXPECT_FALSE(cgp::is_list_address({"news", "second.example"}));

    address_pair address{"fwd", "main.example"};
    EXPECT_TRUE(cgp::resolve_forwarder(address, 0));
    EXPECT_EQ(address, (address_pair{"bob", "main.example"}));
    address = {"away", "main.example"};
    EXPECT_TRUE(cgp::resolve_forwarder(address, 0));
    EXPECT_EQ(address, (address_pair{"someone", "elsewhere.example"}));
}

// A list name may hold "-" itself: the whole user is tried first, then each cut at a "-"
// from the right, so that the list and its suffixed addresses are both found.
TEST_F(Settings, ListNamesHoldingDashes) {
    settings_test::put("Accounts/LISTS/Sales-Team.list", "");
    cgp::scan_domains(settings_test::shared_base);
    struct {
        std::string user;
        bool list;
    } cases[] = {
        {"sales-team", true},     {"sales-team-subscribe", true},
        {"sales-team-a-b", true}, {"sales", false},
        {"sales-teams", false},   {"news-a-b", true},
        {"news-", true},          {"-news", false},
    };
    for (auto& c : cases) EXPECT_EQ(cgp::is_list_address({c.user, "main.example"}), c.list) << c.user;
    settings_test::remove("Accounts/LISTS/Sales-Team.list");
}

// Keys that conflict are taken in byte order of the keys as written (capitals before small
// letters), whatever order the file or the dictionary's table gives them, so the outcome is
// the same on every run. Each case has many conflicting keys: in any other order another key
// would almost surely decide it.
std::string numbered(const std::string& stem, int number) { return stem + std::to_string(1000 + number).substr(1); }

// Every spelling of a lower-case name with some of its letters capitalised, the all-capitals
// one (first in byte order) first, the name itself (last in byte order) last.
std::vector<std::string> case_spellings(const std::string& name) {
    std::vector<std::string> spellings;
    for (unsigned small = 0; small < (1u << name.size()); ++small) {
        std::string spelling = name;
        for (std::size_t i = 0; i < name.size(); ++i)
            if ((small & (1u << (name.size() - 1 - i))) == 0)
                spelling[i] = static_cast<char>(spelling[i] - 'a' + 'A');
        spellings.push_back(spelling);
    }
    return spellings;
}

// An alias claimed by several accounts belongs to the account whose key comes first.
TEST_F(Settings, AliasClaimedByManyAccountsBelongsToTheFirstKey) {
    const struct {
        const char* alias;
        const char* stem;       // the stem of 100 more accounts claiming it
        const char* first_key;  // before all of them in byte order
        const char* owner;
    } claims[] = {
        {"Shared", "adam", "Zoe", "zoe"},  // not "adam000", which comes first once lower-cased
        {"TEAM", "bea", "Bea", "bea"},
    };
    std::string text = "{\n";
    for (const auto& claim : claims) {
        for (int i = 99; i >= 0; --i)
            text += "  " + numbered(claim.stem, i) + " = (" + claim.alias + ", " + numbered("own", i) + ");\n";
        text += std::string("  ") + claim.first_key + " = (" + claim.alias + ");\n";
    }
    settings_test::put("Domains/second.example/Settings/aliases.data", text + "}\n");
    cgp::scan_domains(settings_test::shared_base);
    for (const auto& claim : claims) {
        address_pair address{lar::to_lower(claim.alias), "second.example"};
        EXPECT_TRUE(cgp::resolve_alias(address)) << claim.alias;
        EXPECT_EQ(address.first, claim.owner) << claim.alias;
    }
    // Each "own" alias is claimed by the two accounts of its number.
    std::vector<std::string> owners, first_keys;
    for (int i = 0; i < 100; ++i) {
        address_pair address{numbered("own", i), "second.example"};
        cgp::resolve_alias(address);
        owners.push_back(address.first);
        first_keys.push_back(numbered("adam", i));
    }
    EXPECT_EQ(owners, first_keys);
    settings_test::remove("Domains/second.example/Settings/aliases.data");
}

// Forwarder and group names that differ only in case: they are added and removed in byte order
// of the keys, so a forwarder goes where its first spelling with a target says, and the last
// spelling decides whether the name stays at all.
TEST_F(Settings, ForwardersAndGroupsSpelledInManyCases) {
    const std::vector<std::string> relays = case_spellings("relays");
    const std::vector<std::string> backup = case_spellings("backup");
    const std::vector<std::string> admins = case_spellings("admins");
    const std::vector<std::string> owners = case_spellings("owners");
    std::string forwarders = "{\n";
    for (std::size_t i = 0; i < relays.size(); ++i)
        forwarders += "  " + relays[i] + " = \"" + numbered("t", static_cast<int>(i)) + "@x.example\";\n";
    for (const std::string& spelling : backup)
        forwarders += "  " + spelling + " = " + (spelling == backup.back() ? "\"\"" : "\"b@x.example\"") + ";\n";
    std::string groups = "{\n";
    for (const std::string& spelling : admins)
        groups += "  " + spelling + " = " + (spelling == admins.back() ? "{ RealName = x; }" : "{}") + ";\n";
    for (const std::string& spelling : owners)
        groups += "  " + spelling + " = " + (spelling == owners.back() ? "{}" : "{ RealName = x; }") + ";\n";
    settings_test::put("Domains/second.example/Settings/forwarders.data", forwarders + "}\n");
    settings_test::put("Domains/second.example/Settings/groups.data", groups + "}\n");
    cgp::scan_domains(settings_test::shared_base);

    address_pair address{"relays", "second.example"};
    EXPECT_TRUE(cgp::resolve_forwarder(address, 0));
    EXPECT_EQ(address, (address_pair{"t000", "x.example"}));  // "RELAYS"
    EXPECT_FALSE(cgp::is_forwarder({"backup", "second.example"}));
    EXPECT_TRUE(cgp::is_group({"admins", "second.example"}));
    EXPECT_FALSE(cgp::is_group({"owners", "second.example"}));
    settings_test::remove("Domains/second.example/Settings/forwarders.data");
    settings_test::remove("Domains/second.example/Settings/groups.data");
}

TEST_F(Settings, ForwarderLoopStopsAfterElevenSteps) {
    address_pair address{"loop1", "main.example"};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cgp::resolve_forwarder(address, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "* Forwarder loop found, skipping: loop2@main.example\n");
    EXPECT_EQ(address, (address_pair{"loop2", "main.example"}));
}

TEST_F(Settings, RealDomainsAndAccounts) {
    struct {
        std::string input;
        std::string expected;
    } domains[] = {{"alias.example", "main.example"},    {"other.example", "main.example"},
                   {"main.example", "main.example"},     {"", "main.example"},
                   {"second.example", "second.example"}, {"unknown.example", "unknown.example"}};
    for (auto& c : domains) {
        std::string domain = c.input;
        EXPECT_EQ(cgp::real_domain(domain), c.expected) << c.input;
    }

    struct {
        std::string input;
        std::string expected;
    } accounts[] = {
        {"Al@Alias.Example", "alice@main.example"},
        {"inbox#al+detail@alias.example", "alice@main.example"},  // mailbox#account+detail
        {"al+x+y@main.example", "alice@main.example"},
        {"both@main.example", "alice@main.example"},  // forwarder first, then the alias of its target
        {"fwd@other.example", "bob@main.example"},
        {"nobody@second.example", "nobody@second.example"},
    };
    for (auto& c : accounts) EXPECT_EQ(cgp::real_account_address(c.input), c.expected) << c.input;
}

// An address literal is looked up as written, then without its brackets; a bare text is
// looked up only as written.
TEST_F(Settings, AddressLiteralsWithOrWithoutStoredBrackets) {
    struct {
        std::string text;
        std::string domain;
    } cases[] = {
        {"[10.1.1.1]", "main.example"},  // stored with brackets
        {"[10.1.1.3]", "main.example"},  // stored without them
        {"10.1.1.2", "second.example"},
        {"10.1.1.1", "second.example"},    // only "[10.1.1.1]" is stored: the fallback
        {"[10.1.1.9]", "second.example"},  // the fallback
        {"[]", "second.example"},          // the fallback, though an empty address is stored
    };
    {
        lar::ScopedLock guard(cgp::settings_tables_mutex());
        cgp::ip_domain_table[""] = "main.example";
    }
    testing::internal::CaptureStdout();
    for (auto& c : cases) {
        std::string text = c.text;
        cgp::ip_to_domain(text);
        EXPECT_EQ(text, c.domain) << c.text;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "* No explicitely defined entry found, fallback to second.example\n"
              "* No explicitely defined entry found, fallback to second.example\n"
              "* No explicitely defined entry found, fallback to second.example\n");
}

TEST_F(Settings, AccountPaths) {
    struct {
        std::string directory;
        std::string account;
        bool found;
        std::string path;
    } cases[] = {
        {"Accounts", "alice", true, "Accounts/alice.macnt"},
        {"Accounts", "bob", true, "Accounts/bob.mdir"},
        {"Accounts", "old", true, "Accounts/old.mbox"},
        {"Accounts", "carol", true, "Accounts/a.sub/carol.macnt"},
        {"Accounts", "dave", true, "Accounts/a.sub/b.sub/dave.macnt"},
        {"Accounts", "nobody", false, ""},
        {"Accounts", "../Domains/second.example/user", false, ""},  // never leaves the directory
        {"Accounts", "..", false, ""},
        {"Accounts", "", false, ""},
    };
    for (auto& c : cases) {
        std::string path = "unchanged";
        EXPECT_EQ(cgp::find_account_path(c.directory, c.account, path), c.found) << c.account;
        EXPECT_EQ(path, c.path) << c.account;
    }
    std::string path = "unchanged";
    EXPECT_FALSE(cgp::find_account_path("Missing", "alice", path));
    EXPECT_EQ(path, "unchanged");
}

TEST_F(Settings, MailboxPaths) {
    struct {
        address_pair address;
        std::string mailbox;
        std::string path;
    } cases[] = {
        {{"alice", "main.example"}, "", "Accounts/alice.macnt"},
        {{"alice", "main.example"}, "INBOX", "Accounts/alice.macnt/INBOX.mbox"},
        {{"bob", "main.example"}, "INBOX", "Accounts/bob.mdir"},  // a single-mailbox account
        {{"bob", "main.example"}, "", "Accounts/bob.mdir"},
        {{"bob", "main.example"}, "Sent", ""},
        {{"carol", "main.example"}, "Sent", "Accounts/a.sub/carol.macnt/Sent.mdir"},
        {{"carol", "main.example"}, "", "Accounts/a.sub/carol.macnt"},
        {{"user", "second.example"}, "Sent", "Domains/second.example/user.macnt/Sent.mdir"},
        {{"user", "second.example"}, "Drafts", "Domains/second.example/user.macnt/Drafts.mbox"},
        {{"user", "second.example"}, "/Sent/", "Domains/second.example/user.macnt/Sent.mdir"},
        {{"user", "second.example"},
         "Archiv\xE4/2024",
         "Domains/second.example/user.macnt/Archiv&AOQ-.folder/2024.mdir"},
        {{"user", "second.example"}, "Archiv\xE4", ""},  // a folder is no mailbox
        {{"user", "second.example"}, "Missing/2024", ""},
        {{"user", "second.example"}, "inbox", ""},  // only "INBOX" names the inbox
        {{"user", "second.example"}, "/", "Domains/second.example/user.macnt"},
        {{"nobody", "second.example"}, "", ""},
        {{"user", "unknown.example"}, "", ""},
        {{"user", "alias.example"}, "", ""},
        {{"../second.example/user", "main.example"}, "Sent", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(cgp::mailbox_path(c.address, c.mailbox), c.path) << c.address.first << " " << c.mailbox;
}

// A single-mailbox account may be a ".mbox" file; every other kind of account is a directory.
TEST_F(Settings, SingleMailboxFileAccounts) {
    settings_test::put("Accounts/solo.mbox", "");
    settings_test::put("Accounts/a.sub/deep.mbox", "");
    settings_test::put("Accounts/flat.macnt", "");
    struct {
        std::string account;
        std::string path;
    } accounts[] = {{"solo", "Accounts/solo.mbox"}, {"deep", "Accounts/a.sub/deep.mbox"}, {"flat", ""}};
    for (auto& c : accounts) {
        std::string path;
        EXPECT_EQ(cgp::find_account_path("Accounts", c.account, path), !c.path.empty()) << c.account;
        EXPECT_EQ(path, c.path) << c.account;
    }
    struct {
        std::string user;
        std::string mailbox;
        std::string path;
    } mailboxes[] = {
        {"solo", "", "Accounts/solo.mbox"},
        {"solo", "INBOX", "Accounts/solo.mbox"},
        {"solo", "Sent", ""},
        {"deep", "", "Accounts/a.sub/deep.mbox"},
        {"deep", "INBOX", "Accounts/a.sub/deep.mbox"},
        {"flat", "", ""},
    };
    for (auto& c : mailboxes)
        EXPECT_EQ(cgp::mailbox_path({c.user, "main.example"}, c.mailbox), c.path) << c.user << " " << c.mailbox;
    for (const char* file : {"Accounts/solo.mbox", "Accounts/a.sub/deep.mbox", "Accounts/flat.macnt"})
        settings_test::remove(file);
}

TEST_F(Settings, AccountCounts) {
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(cgp::count_accounts("Accounts", now), 5);  // notes.txt.dir is no account
    EXPECT_EQ(cgp::count_all_accounts(false, false, false), 6);
    EXPECT_EQ(cgp::count_all_accounts(true, false, false), 7);
    EXPECT_EQ(cgp::count_all_accounts(false, true, false), 6 + 5);
    EXPECT_EQ(cgp::count_all_accounts(false, false, true), 7);
    EXPECT_EQ(cgp::count_filtered_accounts({"x@y", "z@y"}, {"second.example", "unknown.example"}, true, true, true),
              3);

    // Counts are kept for a day.
    settings_test::make_dir("Accounts/a.sub/new.macnt");
    EXPECT_EQ(cgp::count_accounts("Accounts", now + 100), 5);
    EXPECT_EQ(cgp::count_accounts("Accounts", now + 86400), 6);
    settings_test::remove("Accounts/a.sub/new.macnt");
    EXPECT_EQ(cgp::count_accounts("Accounts", now + 2 * 86400), 5);  // leaves a true count cached
}

TEST_F(Settings, LinkLoopsInSubDirectoriesEnd) {
    settings_test::make_dir("Loop/x.sub");
    ASSERT_EQ(::symlink("..", "Loop/x.sub/back.sub"), 0);
    settings_test::make_dir("Loop/x.sub/deep.macnt");
    std::string path;
    EXPECT_FALSE(cgp::find_account_path("Loop", "missing", path));
    EXPECT_TRUE(cgp::find_account_path("Loop", "deep", path));
    EXPECT_EQ(path, "Loop/x.sub/deep.macnt");
    EXPECT_EQ(cgp::count_accounts("Loop", std::time(nullptr)), 1);
    settings_test::remove("Loop");
}

TEST_F(Settings, AliasFileChangesSeenAtNextScan) {
    settings_test::remove("Accounts/Settings/aliases.data");
    cgp::scan_domains(settings_test::shared_base);
    address_pair address{"al", "main.example"};
    EXPECT_FALSE(cgp::resolve_alias(address));
    address = {"news-subscribe", "main.example"};
    EXPECT_TRUE(cgp::resolve_alias(address));  // the lists' aliases come back at every scan

    settings_test::write_aliases();
    cgp::scan_domains(settings_test::shared_base);
    address = {"al", "main.example"};
    EXPECT_TRUE(cgp::resolve_alias(address));
    EXPECT_EQ(address.first, "alice");

    // Read again only when its modification time or its size changes.
    std::string same_size = "{ carol = (al); }";
    same_size.resize(settings_test::aliases_text.size(), ' ');
    settings_test::put("Accounts/Settings/aliases.data", same_size);
    settings_test::set_mtime("Accounts/Settings/aliases.data", settings_test::aliases_time);
    cgp::scan_domains(settings_test::shared_base);
    address = {"al", "main.example"};
    EXPECT_TRUE(cgp::resolve_alias(address));
    EXPECT_EQ(address.first, "alice");
    settings_test::set_mtime("Accounts/Settings/aliases.data", settings_test::aliases_time + 10);
    cgp::scan_domains(settings_test::shared_base);
    address = {"al", "main.example"};
    EXPECT_TRUE(cgp::resolve_alias(address));
    EXPECT_EQ(address.first, "carol");
    settings_test::write_aliases();
}

std::string account_of_al() {
    address_pair address{"al", "main.example"};
    cgp::resolve_alias(address);
    return address.first;
}

std::string alias_domains_of_main() {
    cgp::domain_alias_map copy;
    cgp::get_domain_aliases(copy);
    std::string joined;
    for (const std::string& name : copy["main.example"]) joined += name + " ";
    return joined;
}

// A file rewritten within the second of the last scan is read again: told by its size, or, at
// the same size, by the nanoseconds of its time. Only a file unchanged in both is not.
TEST_F(Settings, RewriteWithinTheSameSecondIsSeenAtNextScan) {
    struct Rewrite {
        const char* text;
        long nanoseconds;
        const char* seen;
    };
    const struct {
        const char* path;
        std::time_t time;  // the time of the file as the fixture's scan read it, to the second
        std::string (*probe)();
        Rewrite rewrites[3];
    } cases[] = {
        {"Accounts/Settings/aliases.data",
         settings_test::aliases_time,
         account_of_al,
         {{"{ carol = (al); }", 0, "carol"},      // other size, the same time
          {"{ frank = (al); }", 500, "frank"},    // the same size, other nanoseconds
          {"{ grace = (al); }", 500, "frank"}}},  // the same size and time: taken as unchanged
        {"Accounts/Settings/domainAliases.data",
         settings_test::domain_aliases_time,
         alias_domains_of_main,
         {{"(one.example)", 0, "one.example "},
          {"(two.example)", 500, "two.example "},
          {"(six.example)", 500, "two.example "}}},
    };
    for (const auto& c : cases) {
        for (const Rewrite& rewrite : c.rewrites) {
            settings_test::put(c.path, rewrite.text);
            settings_test::set_mtime(c.path, c.time, rewrite.nanoseconds);
            cgp::scan_domains(settings_test::shared_base);
            EXPECT_EQ(c.probe(), rewrite.seen) << c.path << ": " << rewrite.text;
        }
    }
    settings_test::build_settings_tree();
}

// Settings files that cannot be read as files, whether they cannot be opened, their reads
// fail, or opening or reading them would wait for ever: each reads as one that cannot be
// opened, and the scan does not wait.
TEST_F(Settings, FilesThatCannotBeReadReadAsFilesThatCannotBeOpened) {
    struct Tables {
        cgp::domain_alias_map domain_aliases;
        std::unordered_map<std::string, cgp::alias_map> aliases;
        std::unordered_map<std::string, cgp::address_map> forwarders;
        std::unordered_map<std::string, names> groups;
        std::unordered_map<std::string, std::string> ip_domains;
        std::string ip_fallback;
        bool operator==(const Tables&) const = default;
    };
    const auto tables = [] {
        lar::ScopedLock guard(cgp::settings_tables_mutex());
        return Tables{cgp::domain_alias_table, cgp::alias_table,     cgp::forwarder_table,
                      cgp::group_table,        cgp::ip_domain_table, cgp::ip_fallback_domain};
    };
    using settings_test::unreadable;
    const Watchdog watchdog(std::chrono::seconds(60));
    for (const char* file : {"Settings/aliases.data", "Settings/domainAliases.data", "Settings/domain.settings",
                             "Settings/forwarders.data", "Settings/groups.data"}) {
        for (const char* directory : {"Accounts/", "Domains/second.example/"}) {
            const std::string path = std::string(directory) + file;
            settings_test::make_unreadable(path, unreadable::socket);
            cgp::scan_domains(settings_test::shared_base);
            const Tables cannot_be_opened = tables();
            for (const unreadable kind : {unreadable::fifo, unreadable::read_error}) {
                settings_test::make_unreadable(path, kind);
                cgp::scan_domains(settings_test::shared_base);
                EXPECT_TRUE(tables() == cannot_be_opened) << path << ", " << settings_test::name_of(kind);
            }
            settings_test::remove(path);
            settings_test::build_settings_tree();
        }
    }
}

TEST_F(Settings, DomainAliasesGivenByTheProgram) {
    cgp::domain_alias_map data{{"virtual.example", {"v1.example", "v2.example"}}};
    EXPECT_TRUE(cgp::set_domain_aliases(data));
    EXPECT_FALSE(cgp::set_domain_aliases(data));
    EXPECT_FALSE(cgp::set_domain_aliases({}));
    std::string domain = "v2.example";
    EXPECT_EQ(cgp::real_domain(domain), "virtual.example");
    EXPECT_TRUE(cgp::is_known_domain("virtual.example"));
    cgp::domain_alias_map copy;
    cgp::get_domain_aliases(copy);
    EXPECT_EQ(copy["virtual.example"], (names{"v1.example", "v2.example"}));
    EXPECT_EQ(copy["main.example"], (names{"alias.example", "other.example"}));

    // An alias domain has no directory: no accounts, no mailboxes, and none invented for it.
    EXPECT_EQ(cgp::count_all_accounts(false, false, false), 6);
    EXPECT_EQ(cgp::mailbox_path({"user", "virtual.example"}, ""), "");
    {
        lar::ScopedLock guard(cgp::settings_tables_mutex());
        EXPECT_EQ(cgp::domain_directory_table.count("virtual.example"), 0u);
    }

    data["virtual.example"].erase("v1.example");
    EXPECT_TRUE(cgp::set_domain_aliases(data));
    domain = "v1.example";
    EXPECT_EQ(cgp::real_domain(domain), "v1.example");
}

TEST_F(Settings, TraceLines) {
    cgp::settings_verbose = true;
    testing::internal::CaptureStdout();
    address_pair address{"al", "main.example"};
    cgp::resolve_alias(address);
    const std::string output = testing::internal::GetCapturedStdout();
    cgp::settings_verbose = false;
    EXPECT_EQ(output, "* Account found: alice@main.example\n");
}

}  // namespace
