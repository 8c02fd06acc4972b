// Mailbox commands. Mailbox names travel between double quotes, escaped.

#include "cgp/cli/command_shapes.h"

namespace cgp {

namespace {

// "Word" account keyword "mailbox": the start that most mailbox commands share.
CommandLine mailbox_line(std::string_view word, const std::string& account, std::string_view keyword,
                         const std::string& mailbox) {
    // The account is raw and required; the mailbox is quoted, escaped and required.
    CommandLine line(word);
    line.name(account).word(keyword).quoted(mailbox);
    return line;
}

constexpr std::string_view one_mailbox = "MAILBOX";
constexpr std::string_view many_mailboxes = "MAILBOXES";
constexpr std::string_view auth_keyword = "AUTH";

}  // namespace

void CLI::create_mailbox(const std::string& account, const std::string& mailbox, const std::string& auth) {
    // " AUTH name" is added only when auth is not empty.
    run(mailbox_line("CreateMailbox", account, one_mailbox, mailbox).optional_name(auth, auth_keyword));
}

void CLI::delete_mailbox(const std::string& account, const std::string& mailbox, const std::string& auth) {
    run(mailbox_line("DeleteMailbox", account, one_mailbox, mailbox).optional_name(auth, auth_keyword));
}

void CLI::delete_mailboxes(const std::string& account, const std::string& mailbox, const std::string& auth) {
    // The same command word as delete_mailbox; only the MAILBOXES keyword differs.
    run(mailbox_line("DeleteMailbox", account, many_mailboxes, mailbox).optional_name(auth, auth_keyword));
}

void CLI::rename_mailbox(const std::string& account, const std::string& mailbox, const std::string& new_mailbox,
                         const std::string& auth) {
    // The new name is quoted and required like the old one, and AUTH follows it.
    run(mailbox_line("RenameMailbox", account, one_mailbox, mailbox)
            .word("INTO")
            .quoted(new_mailbox)
            .optional_name(auth, auth_keyword));
}

void CLI::rename_mailboxes(const std::string& account, const std::string& mailbox, const std::string& new_mailbox,
                           const std::string& auth) {
    run(mailbox_line("RenameMailbox", account, many_mailboxes, mailbox)
            .word("INTO")
            .quoted(new_mailbox)
            .optional_name(auth, auth_keyword));
}

DataSet CLI::list_mailboxes(const std::string& account, const std::string& filter, const std::string& auth) {
    // Only the account is required; FILTER and its quoted text are added only for a non-empty
    // filter.
    return fetch(CommandLine("ListMailboxes")
                     .name(account)
                     .optional_quoted("FILTER", filter)
                     .optional_name(auth, auth_keyword));
}

DataSet CLI::get_mailbox_info(const std::string& account, const std::string& mailbox, const std::string& auth) {
    return fetch(mailbox_line("GetMailboxInfo", account, one_mailbox, mailbox).optional_name(auth, auth_keyword));
}

void CLI::update_mailbox_info(const std::string& account, const std::string& mailbox, const DataSet& info) {
    // The info must be a dictionary with entries, and this command takes no AUTH.
    run(mailbox_line("UpdateMailboxInfo", account, one_mailbox, mailbox).data(info, type_dictionary));
}

void CLI::set_mailbox_class(const std::string& account, const std::string& mailbox,
                            const std::string& mailbox_class, const std::string& auth) {
    // Here AUTH comes before CLASS, and the class goes through string(), which refuses an empty
    // class and may leave it unquoted.
    run(mailbox_line("SetMailboxClass", account, one_mailbox, mailbox)
            .optional_name(auth, auth_keyword)
            .word("CLASS")
            .string(mailbox_class));
}

DataSet CLI::get_mailbox_acl(const std::string& account, const std::string& mailbox, const std::string& auth) {
    return fetch(mailbox_line("GetMailboxACL", account, one_mailbox, mailbox).optional_name(auth, auth_keyword));
}

void CLI::set_mailbox_acl(const std::string& account, const std::string& mailbox, const DataSet& acl,
                          const std::string& auth) {
    // AUTH comes before the ACL, which must be a dictionary with at least one entry.
    run(mailbox_line("SetMailboxACL", account, one_mailbox, mailbox)
            .optional_name(auth, auth_keyword)
            .data(acl, type_dictionary));
}

void CLI::replace_mailbox_acl(const std::string& account, const std::string& mailbox, const DataSet& acl,
                              const std::string& auth) {
    // Anything but a dictionary (a failed parse gives a value of no type) names no
    // identifier, and as the new list it would take every right away. An empty dictionary
    // asks for that on purpose and is sent.
    if (acl.get() == nullptr || acl->type_id != type_dictionary)
        throw lar::ProtocolException(invalid_argument_message, 0);
    // The current list is read with the same auth that the write will use.
    const DataSet current = get_mailbox_acl(account, mailbox, auth);
    // Identifiers that the new list leaves out keep an entry with no rights, so that the
    // server takes theirs away.
    DataSet replacement(type_dictionary);
    // A current value that is not a dictionary adds no cleared entries.
    if (current->type_id == type_dictionary)
        for (const auto& entry : current->entries)
            replacement->entries.emplace(entry.first, DataSet(std::string()));
    // operator[] overwrites the cleared entry, so the new list wins for every identifier it names.
    for (const auto& entry : acl->entries) replacement->entries[entry.first] = entry.second;
    // An empty acl together with an empty current list gives an empty replacement, which the data
    // check in set_mailbox_acl refuses.
    set_mailbox_acl(account, mailbox, replacement, auth);
}

std::string CLI::get_mailbox_rights(const std::string& account, const std::string& mailbox,
                                    const std::string& auth) {
    // Unlike the other mailbox commands, AUTH is always written here, and name() makes auth
    // required.
    return fetch_text(
        mailbox_line("GetMailboxRights", account, one_mailbox, mailbox).word(auth_keyword).name(auth));
}

// The aliases go to setMailboxAliases as a dictionary, which must have at least one entry.
CLI_GET_BY_NAME(get_mailbox_aliases, "GetMailboxAliases")
CLI_SET_BY_NAME(set_mailbox_aliases, "setMailboxAliases", type_dictionary)

}  // namespace cgp
