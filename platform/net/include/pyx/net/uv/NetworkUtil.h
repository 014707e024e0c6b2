#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace wpi::net::uv {

// Fills an IPv4 socket address from dotted text and a port; a libuv error code (< 0) when the
// text is not an IPv4 address.
int NameToAddr(std::string_view ip, unsigned int port, sockaddr_in* addr);

// Numeric text and port of an IPv4 or IPv6 socket address; a libuv error code (< 0) otherwise.
int AddrToName(const sockaddr_storage& addr, std::string* ip, unsigned int* port);
int AddrToName(const sockaddr& addr, std::string* ip, unsigned int* port);

}  // namespace wpi::net::uv
