// Mailing list, group, forwarder and subscription commands.

#include <set>

#include "cgp/cli/command_shapes.h"

namespace cgp {

void CLI::create_list(const std::string& list, const std::string& owner) {
    // Sends "CreateList list for owner", and both names are required.
    run(CommandLine("CreateList").name(list).word("for").name(owner));
}

CLI_DO_BY_NAME(delete_list, "deleteList")
CLI_DO_BY_NAMES(rename_list, "RenameList", "into")
CLI_GET_BY_OPTIONAL_NAME(list_lists, "ListLists")
CLI_GET_BY_OPTIONAL_NAME(get_domain_lists, "GetDomainLists")
CLI_GET_BY_NAME(get_account_lists, "GetAccountLists")
CLI_GET_BY_NAME(get_list, "GetList")
CLI_SET_BY_NAME(update_list, "UpdateList", type_dictionary)

void CLI::list(const std::string& list, const std::string& operation, const std::string& subscriber, bool silently,
               bool confirm) {
    // Both modifiers go between the operation and the subscriber, in this order, and every name
    // here is required.
    run(CommandLine("List")
            .name(list)
            .name(operation)
            .word_if(silently, "silently")
            .word_if(confirm, "confirm")
            .name(subscriber));
}

DataSet CLI::list_subscribers(const std::string& list, const std::string& filter, int limit) {
    CommandLine line("ListSubscribers");
    line.name(list);
    // FILTER is written when either a filter or a positive limit is given. With only a limit, the
    // filter goes as an empty pair of quotes: filter "" and limit 10 give `ListSubscribers list
    // FILTER "" 10`. A limit of zero or less sends no number.
    if (!filter.empty() || limit > 0) {
        line.word("FILTER").quoted_or_empty(filter);
        // Converting explicitly to std::int64_t picks one of the two number overloads without
        // ambiguity.
        if (limit > 0) line.number(std::int64_t{limit});
    }
    return fetch(line);
}

DataSet CLI::get_subscriber_info(const std::string& list, const std::string& subscriber) {
    return fetch(CommandLine("GetSubscriberInfo").name(list).word("NAME").name(subscriber));
}

void CLI::set_posting_mode(const std::string& list, const std::string& subscriber, const std::string& mode) {
    run(CommandLine("SetPostingMode").name(list).word("FOR").name(subscriber).name(mode));
}

void CLI::process_bounce(const std::string& list, const std::string& subscriber, bool fatal) {
    // FATAL comes before FOR, and only when fatal is true.
    run(CommandLine("ProcessBounce").name(list).word_if(fatal, "FATAL").word("FOR").name(subscriber));
}

CLI_SET_BY_NAME(create_group, "CreateGroup", type_dictionary)
CLI_DO_BY_NAME(delete_group, "DeleteGroup")
CLI_DO_BY_NAMES(rename_group, "RenameGroup", "into")
CLI_GET_BY_OPTIONAL_NAME(list_groups, "ListGroups")
CLI_GET_BY_NAME(get_group, "GetGroup")
CLI_SET_BY_NAME(set_group, "SetGroup", type_dictionary)

CLI_DO_BY_NAMES(create_forwarder, "CreateForwarder", "to")
CLI_DO_BY_NAME(delete_forwarder, "DeleteForwarder")
CLI_GET_BY_OPTIONAL_NAME(list_forwarders, "ListForwarders")
CLI_GET_TEXT_BY_NAME(get_forwarder, "GetForwarder")

CLI_GET_BY_NAME(get_account_subscription, "GetAccountSubscription")
CLI_SET_BY_NAME(set_account_subscription, "SetAccountSubscription", type_array)

void CLI::add_account_subscription(const std::string& account, const DataSet& names) {
    // The whole list is read here and written back whole at the end, as two separate commands.
    const DataSet current = get_account_subscription(account);
    current->set_type_if_none(type_array);  // nothing subscribed yet
    std::vector<DataSet>& elements = current->elements;
    const auto text_of = [](const DataSet& value) {
        // Elements that are not strings count as the empty text when compared.
        return value->type_id == type_string ? value->text : std::string();
    };
    if (names->type_id == type_string) {
        // One name: appended at the end, the server's order kept.
        for (const DataSet& element : elements)
            if (text_of(element) == names->text) return;
        elements.push_back(names);
    } else {
        // Several names: the union, sorted, each once.
        std::set<std::string> merged;
        // std::set sorts and drops duplicates: current [b, a] merged with [a, c] gives [a, b, c].
        for (const DataSet& element : elements) merged.insert(text_of(element));
        // A names value that is neither a string nor an array adds nothing, but the current list
        // is still rewritten sorted.
        if (names->type_id == type_array)
            for (const DataSet& element : names->elements) merged.insert(text_of(element));
        elements.clear();
        for (const std::string& name : merged) elements.emplace_back(name);
    }
    // The write goes through the array shape, so a merged list with no elements is refused there.
    set_account_subscription(account, current);
}

}  // namespace cgp
