/*
 * Keeps the default domain and splits addresses into lower-cased user and domain halves.
 */
#include "cgp/address/address.h"
#include "lar/text.h"

namespace cgp {

std::string default_domain;

std::pair<std::string, std::string> split_address(const std::string& address) {
    std::string::size_type at = address.find('@');
    // A % is looked for only when there is no @ at all: "a%b@c" gives user "a%b" and domain "c".
    if (at == std::string::npos) at = address.find('%');
    if (at != std::string::npos)
        return {lar::to_lower(address.substr(0, at)), lar::to_lower(address.substr(at + 1))};
    if (address.empty()) return {std::string(), std::string()};
    return {lar::to_lower(address), lar::to_lower(default_domain)};
}

}  // namespace cgp
