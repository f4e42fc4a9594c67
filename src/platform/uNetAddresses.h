#pragma once
// The addresses other machines can reach this one on, for the address the server is
// given to other programs.

#include <string>
#include <vector>

// This machine's IPv4 addresses of the interfaces that are up, in the order the system
// lists them, each once ("192.168.1.20"). Loopback addresses are left out unless there is
// nothing else; empty only when the system names no IPv4 address at all.
std::vector<std::string> LocalIpv4Addresses();
