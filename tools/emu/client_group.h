// Who asks the emulator's HTTP, for the limits each client has.
#pragma once

#include <string>

struct sockaddr;

// The address, an IPv6 one by its /64 (what one machine is given), an
// IPv4-mapped one as the IPv4 address; "" for no address of the internet's.
// *loopback tells whether it is this machine's own (127.0.0.0/8, ::1).
std::string client_group(const sockaddr *sa, bool *loopback);
