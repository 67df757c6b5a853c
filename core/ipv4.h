// IPv4 numbers: the Internet checksum, netmasks and address classes. Every
// address and mask is in network order.
#pragma once
#include <cstddef>
#include <cstdint>

// RFC 1071 sum: big-endian 16-bit words; an odd last byte is a high byte, so
// only the last piece of a chained sum may have an odd length.
uint32_t ip_cksum_add(const void* data, size_t len, uint32_t sum);
// The complemented sum, in network byte order (store it as it is).
uint16_t ip_cksum_final(uint32_t sum);
// Netmask of an n-bit prefix (n <= 0 gives 0, n >= 32 all ones).
uint32_t ip_prefix_to_mask(int n);
// Prefix length of a netmask (or of dotted text), -1 when the bits are not
// contiguous (or the text is no address).
int ip_mask_to_prefix(uint32_t mask);
int ip_mask_text_to_prefix(const char* text);
// Non-zero and below 224.0.0.0; not public (zero, multicast and above, 10/8,
// 172.16/12, 192.168/16, 169.254/16).
bool ip_is_unicast(uint32_t addr);
bool ip_is_private(uint32_t addr);
