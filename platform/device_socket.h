// The service's own TCP connection to a device of a user's, and the kernel
// setting files that hand it on (the virtual USB host controller's).
//
// The connection carries a mark (SO_MARK, which only a holder of
// CAP_NET_ADMIN may set): the user's routing rule for that mark and the
// packet filter's guard tell it apart from every other socket of root's
// (platform/packet_filter.h). Results are errno values (0 success).
#pragma once
#include <cstdint>
#include <string>

// Connects to addr:port (network order) with the mark, waiting at most
// timeout_ms for the connection; the descriptor is blocking and
// close-on-exec.
int plat_tcp_connect_marked(uint32_t addr, uint16_t port, uint32_t mark, int timeout_ms, int* fd);
// Writes the text into an existing kernel setting file in one write (no file
// is made, no link followed).
int plat_write_setting(const char* path, const std::string& text);
