// The length-prefixed address record (ui_addr) of channel openings.
//
// Byte 0 the record's length, byte 1 its kind (0 none, 1 IPv4, 3 host name),
// then port, address or name, and an optional text; every number in network
// order; never more than 128 bytes. ui_addr_encode_named and
// ui_addr_encode_host hand out per-thread buffers: a result stays valid until
// the same operation has run 2 (named) or 1 (host) more times on the thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

constexpr size_t UI_ADDR_MAX = 128;
size_t ui_addr_encode(unsigned char* out, const sockaddr* sa);
const unsigned char* ui_addr_encode_named(const sockaddr* sa, const char* text);
// port in host order. A name over 122 bytes does not fit a record: null.
const unsigned char* ui_addr_encode_host(const char* name, uint16_t port, const char* text);
// 16 and an IPv4 address for a kind-1 record; *text then points at the
// record's length-prefixed text (null when it has none). 0 for anything else.
int ui_addr_decode(const unsigned char* rec, sockaddr_in* out, const unsigned char** text);
// Whether rec is a consistent record within `avail` received bytes: its length
// byte, and the lengths inside it, stay within it. Check bytes from the network
// with this before decoding them.
bool ui_addr_check(const unsigned char* rec, size_t avail);
// The record's IPv4 address as addr_text gives it; "??" for other kinds.
const char* ui_addr_text(const unsigned char* rec);
