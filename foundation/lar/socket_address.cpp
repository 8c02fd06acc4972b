#include "lar/socket_address.h"

#include <arpa/inet.h>

#include "lar/exception.h"

namespace {

const char* const invalid_address_message = "Invalid IP Address";

}  // namespace

sockaddr_in sock_make_address(const std::string& ip, std::uint16_t port, bool throw_flag) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = sock_parse_ipv4(ip, throw_flag);
    return address;
}

std::uint32_t sock_parse_ipv4(const std::string& text, bool throw_flag) {
    // inet_addr's error value is also the value of 255.255.255.255, which is therefore
    // refused as well.
    in_addr_t address = ::inet_addr(text.c_str());
    if (address != INADDR_NONE) return address;
    if (throw_flag) throw lar::SocketException(invalid_address_message, 0);
    return 0;
}

std::string sock_ipv4_to_string(std::uint32_t host_order) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) text += '.';
        text += std::to_string((host_order >> shift) & 0xFF);
    }
    return text;
}

std::string sock_ntoa(in_addr address) {
    // inet_ntop gives inet_ntoa's text without its shared static buffer.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}
