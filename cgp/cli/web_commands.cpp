// Skin, web file, web user interface and web user commands. Skin and file names, and the
// data of a stored skin file, travel between double quotes, escaped.

#include "cgp/cli/command_shapes.h"

namespace cgp {

namespace {

// "Word" [domain "SKIN"] "skin": server and cluster skins pass no domain.
CommandLine skin_line(std::string_view word, const std::string& domain, const std::string& skin) {
    // Every skin command starts with this line. Server and cluster callers pass an empty domain,
    // so they get only the word and the quoted skin. A domain adds its name and the keyword SKIN
    // before the skin.
    CommandLine line(word);
    // Only emptiness is tested, so create_domain_skin with an empty domain sends the same shape as
    // a server skin command.
    if (!domain.empty()) line.name(domain).word("SKIN");
    line.quoted(skin);
    return line;
}

CommandLine rename_skin_line(std::string_view word, const std::string& domain, const std::string& skin,
                             const std::string& new_skin) {
    CommandLine line = skin_line(word, domain, skin);
    // A rename appends INTO and the new quoted name, giving word, [domain SKIN], "old", INTO,
    // "new".
    line.word("INTO").quoted(new_skin);
    return line;
}

CommandLine skin_file_line(std::string_view word, const std::string& domain, const std::string& skin,
                           const std::string& file) {
    CommandLine line = skin_line(word, domain, skin);
    // Every file-level skin command builds on skin_line and adds FILE and the quoted file name.
    // The store and delete shapes then extend this line.
    line.word("FILE").quoted(file);
    return line;
}

CommandLine store_skin_file_line(std::string_view word, const std::string& domain, const std::string& skin,
                                 const std::string& file, const std::string& data) {
    CommandLine line = skin_file_line(word, domain, skin, file);
    // The file contents follow DATA and go quoted, the same way as the skin and file names.
    line.word("DATA").quoted(data);
    return line;
}

CommandLine delete_skin_file_line(std::string_view word, const std::string& domain, const std::string& skin,
                                  const std::string& file) {
    CommandLine line = skin_file_line(word, domain, skin, file);
    // DELETE takes the place of DATA. The store-file overloads that take no data send this shape.
    line.word("DELETE");
    return line;
}

// "Word" account "FILE" "file": the start of the web file commands.
CommandLine web_file_line(std::string_view word, const std::string& account, const std::string& file) {
    // The web file and web user interface commands share this start. For the interface commands,
    // the first argument is a domain rather than an account.
    CommandLine line(word);
    line.name(account).word("FILE").quoted(file);
    return line;
}

}  // namespace

// Server skins use macros for the simple shapes and skin line builders with an empty domain for
// the rest.
CLI_GET(list_server_skins, "ListServerSkins")
CLI_DO_BY_QUOTED(create_server_skin, "CreateServerSkin")
void CLI::rename_server_skin(const std::string& skin, const std::string& new_skin) {
    run(rename_skin_line("RenameServerSkin", {}, skin, new_skin));
}
CLI_DO_BY_QUOTED(delete_server_skin, "DeleteServerSkin")
CLI_GET_BY_QUOTED(list_server_skin_files, "ListServerSkinFiles")
DataSet CLI::read_server_skin_file(const std::string& skin, const std::string& file) {
    return fetch(skin_file_line("ReadServerSkinFile", {}, skin, file));
}
void CLI::store_server_skin_file(const std::string& skin, const std::string& file, const std::string& data) {
    run(store_skin_file_line("StoreServerSkinFile", {}, skin, file, data));
}
// This overload, with no data argument, sends the DELETE shape under the same store command word.
void CLI::store_server_skin_file(const std::string& skin, const std::string& file) {
    run(delete_skin_file_line("StoreServerSkinFile", {}, skin, file));
}

// The cluster skin methods mirror the server ones, with Cluster in each command word.
CLI_GET(list_cluster_skins, "ListClusterSkins")
CLI_DO_BY_QUOTED(create_cluster_skin, "CreateClusterSkin")
void CLI::rename_cluster_skin(const std::string& skin, const std::string& new_skin) {
    run(rename_skin_line("RenameClusterSkin", {}, skin, new_skin));
}
CLI_DO_BY_QUOTED(delete_cluster_skin, "DeleteClusterSkin")
CLI_GET_BY_QUOTED(list_cluster_skin_files, "ListClusterSkinFiles")
DataSet CLI::read_cluster_skin_file(const std::string& skin, const std::string& file) {
    return fetch(skin_file_line("ReadClusterSkinFile", {}, skin, file));
}
void CLI::store_cluster_skin_file(const std::string& skin, const std::string& file, const std::string& data) {
    run(store_skin_file_line("StoreClusterSkinFile", {}, skin, file, data));
}
void CLI::store_cluster_skin_file(const std::string& skin, const std::string& file) {
    run(delete_skin_file_line("StoreClusterSkinFile", {}, skin, file));
}

CLI_GET_BY_OPTIONAL_NAME(list_domain_skins, "ListDomainSkins")
void CLI::create_domain_skin(const std::string& domain, const std::string& skin) {
    run(skin_line("CreateDomainSkin", domain, skin));
}
void CLI::rename_domain_skin(const std::string& domain, const std::string& skin, const std::string& new_skin) {
    run(rename_skin_line("RenameDomainSkin", domain, skin, new_skin));
}
void CLI::delete_domain_skin(const std::string& domain, const std::string& skin) {
    run(skin_line("DeleteDomainSkin", domain, skin));
}
DataSet CLI::list_domain_skin_files(const std::string& domain, const std::string& skin) {
    return fetch(skin_line("ListDomainSkinFiles", domain, skin));
}
DataSet CLI::read_domain_skin_file(const std::string& domain, const std::string& skin, const std::string& file) {
    // Reads go through fetch, so the file comes back as whatever data value its reply parses to.
    return fetch(skin_file_line("ReadDomainSkinFile", domain, skin, file));
}
void CLI::store_domain_skin_file(const std::string& domain, const std::string& skin, const std::string& file,
                                 const std::string& data) {
    run(store_skin_file_line("StoreDomainSkinFile", domain, skin, file, data));
}
void CLI::store_domain_skin_file(const std::string& domain, const std::string& skin, const std::string& file) {
    run(delete_skin_file_line("StoreDomainSkinFile", domain, skin, file));
}

CLI_GET_BY_NAME(get_web_files_info, "GetWebFilesInfo")
DataSet CLI::list_web_files(const std::string& account, const std::string& path) {
    return fetch(CommandLine("ListWebFiles").name(account).optional_quoted("PATH", path));
}
DataSet CLI::get_web_file(const std::string& account, const std::string& file) {
    return fetch(web_file_line("GetWebFile", account, file));
}
DataSet CLI::get_web_file(const std::string& account, const std::string& file, std::uint64_t offset,
                          std::uint64_t size) {
    // The ranged overload appends OFFSET and SIZE as numbers after the file name. Both are 64-bit
    // values.
    return fetch(
        web_file_line("GetWebFile", account, file).word("OFFSET").number(offset).word("SIZE").number(size));
}
void CLI::put_web_file(const std::string& account, const std::string& file, const std::string& data) {
    // The data after DATA goes through name(), not quoted() as skin file data does.
    run(web_file_line("PutWebFile", account, file).word("DATA").name(data));
}
void CLI::put_web_file(const std::string& account, const std::string& file, const std::string& data,
                       std::uint64_t offset) {
    // Here OFFSET comes before DATA.
    run(web_file_line("PutWebFile", account, file).word("OFFSET").number(offset).word("DATA").name(data));
}
void CLI::rename_web_file(const std::string& account, const std::string& file, const std::string& new_file) {
    // INTO and the quoted new name follow the file name, as in the skin renames.
    run(web_file_line("RenameWebFile", account, file).word("INTO").quoted(new_file));
}
void CLI::delete_web_file(const std::string& account, const std::string& file) {
    run(web_file_line("DeleteWebFile", account, file));
}

DataSet CLI::list_web_user_interface(const std::string& domain, const std::string& path) {
    // The optional path goes under the keyword FILE here, where list_web_files uses PATH.
    return fetch(CommandLine("ListWebUserInterface").name(domain).optional_quoted("FILE", path));
}
std::string CLI::get_web_user_interface(const std::string& domain, const std::string& file) {
    // fetch_text returns the text only when the reply is a string or a data block. Any other reply
    // type gives an empty string.
    return fetch_text(web_file_line("GetWebUserInterface", domain, file));
}
void CLI::put_web_user_interface(const std::string& domain, const std::string& file, const std::string& data) {
    run(web_file_line("PutWebUserInterface", domain, file).word("DATA").name(data));
}
void CLI::delete_web_user_interface(const std::string& domain, const std::string& file) {
    run(web_file_line("DeleteWebUserInterface", domain, file));
}
CLI_DO_BY_NAME(clear_web_user_cache, "ClearWebUserCache")

CLI_GET(get_server_web_user_defaults, "GetServerWebUserDefaults")
CLI_SET(set_server_web_user_defaults, "SetServerWebUserDefaults", type_dictionary)
CLI_GET(get_cluster_web_user_defaults, "GetClusterWebUserDefaults")
CLI_SET(set_cluster_web_user_defaults, "SetClusterWebUserDefaults", type_dictionary)
CLI_GET_BY_OPTIONAL_NAME(get_web_user_defaults, "GetWebUserDefaults")
CLI_SET_BY_OPTIONAL_NAME(set_web_user_defaults, "SetWebUserDefaults", type_dictionary)
CLI_GET_BY_NAME(get_web_user, "GetWebUser")
CLI_SET_BY_NAME(set_web_user, "SetWebUser", type_dictionary)
CLI_GET_BY_NAME(get_effective_web_user, "GetEffectiveWebUser")

std::string CLI::create_web_user_session(const std::string& account, const std::string& address,
                                         const std::string& skin) {
    // ADDRESS and the address are always sent, while SKIN is added through optional_quoted. A
    // reply that is neither a string nor a data block yields an empty session string.
    return fetch_text(CommandLine("CreateWebUserSession")
                          .name(account)
                          .word("ADDRESS")
                          .name(address)
                          .optional_quoted("SKIN", skin));
}
CLI_GET_BY_NAME(get_web_user_session, "GetWebUserSession")
CLI_DO_BY_NAME(kill_web_user_session, "KillWebUserSession")

}  // namespace cgp
