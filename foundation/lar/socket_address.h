#pragma once

// IPv4 address texts and socket addresses.

#include <netinet/in.h>

#include <cstdint>
#include <string>

// A socket address for a dotted IPv4 text and a port: every byte zero but the family, the
// port and the address (both in network byte order). Text that does not parse (the
// broadcast address 255.255.255.255 among it): lar::SocketException "Invalid IP Address",
// or an address of 0.0.0.0 with family and port still set.
sockaddr_in sock_make_address(const std::string& ip, std::uint16_t port, bool throw_flag);

// The address of a dotted IPv4 text in network byte order. Invalid text (255.255.255.255
// among it): lar::SocketException "Invalid IP Address", or 0.
std::uint32_t sock_parse_ipv4(const std::string& text, bool throw_flag);

// Dotted text of an address in host byte order, most significant byte first.
std::string sock_ipv4_to_string(std::uint32_t host_order);

// Dotted text of an address in network byte order.
std::string sock_ntoa(in_addr address);
