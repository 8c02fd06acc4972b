#pragma once

// The settings files of a small mail server in the test base directory:
//
//   Accounts/ (main.example)       alice.macnt, bob.mdir, old.mbox, a.sub/carol.macnt,
//                                  a.sub/b.sub/dave.macnt; aliases, forwarders, groups,
//                                  domain aliases, IP addresses, one mailing list
//   Domains/second.example/        user.macnt with mailboxes (names in IMAP modified UTF-7)
//   Domains/main.example/          ignored: the server's own domain lives in Accounts
//   Domains/Capital.Example/       ignored: names with capitals are no domains
//   Domains/plain-file             ignored: not a directory
//   SharedDomains/shared.example/, SharedDomains/settings/ (dropped)
//   SharedBase/base.example/       found through the shared base

#include <string>

#include "settings_base.h"

namespace settings_test {

inline constexpr const char* shared_base = "SharedBase";
inline constexpr std::time_t aliases_time = 1500000000;
inline constexpr std::time_t domain_aliases_time = 1400000000;

inline const std::string aliases_text =
    "{\n  Alice = (Al, \"ALLY\", \"\");\n  bob = (robert);\n  alice = (\"News-Admin\");\n}\n";

inline void write_aliases() {
    put("Accounts/Settings/aliases.data", aliases_text);
    set_mtime("Accounts/Settings/aliases.data", aliases_time);
}

inline void build_settings_tree() {
    base();
    for (const char* dir :
         {"Accounts/alice.macnt", "Accounts/bob.mdir", "Accounts/old.mbox", "Accounts/a.sub/carol.macnt/Sent.mdir",
          "Accounts/a.sub/b.sub/dave.macnt", "Accounts/notes.txt.dir", "Domains/main.example/Settings",
          "Domains/Capital.Example", "Domains/second.example/user.macnt/Sent.mdir",
          "Domains/second.example/user.macnt/Archiv&AOQ-.folder/2024.mdir", "SharedDomains/shared.example",
          "SharedDomains/settings", "SharedBase/base.example"})
        make_dir(dir);
    put("Accounts/alice.macnt/INBOX.mbox", "");
    put("Domains/second.example/user.macnt/Drafts.mbox", "");
    put("Domains/plain-file", "");
    write_aliases();
    put("Accounts/Settings/forwarders.data",
        "{\n  Fwd = \"Bob@Main.Example\";\n  loop1 = loop2;\n  loop2 = loop1;\n  both = ally;\n"
        "  away = \"someone@elsewhere.example\";\n  gone = \"\";\n}\n");
    put("Accounts/Settings/groups.data", "{\n  Staff = { RealName = \"The staff\"; };\n  nobody = {};\n}\n");
    put("Accounts/Settings/domainAliases.data", "(alias.example, \"Other.Example\")\n");
    set_mtime("Accounts/Settings/domainAliases.data", domain_aliases_time);
    put("Accounts/Settings/domain.settings", "{\n  IPAddresses = (\"[10.1.1.1]\", 10.1.1.3);\n}\n");
    put("Domains/second.example/Settings/domain.settings",
        "{\n  IPAddresses = (10.1.1.2);\n  IPMode = \"All Available\";\n}\n");
    put("Accounts/LISTS/News.list", "");
    put("Accounts/LISTS/list", "");
    put("Accounts/LISTS/other.lst", "");
}

}  // namespace settings_test
