// Small shared operations of the device core: the length-prefixed address
// record (ui_addr), text forms of socket addresses, the client label, the
// Internet checksum, netmasks, and bounded string and character-set helpers.
//
// Several operations hand out per-thread rotating buffers: a result stays
// valid until the same operation has run that many more times on the thread
// (addr_text 2, ui_addr_encode_named 2, ui_addr_encode_host 1,
// str_thousands 8, str_duration 1).
//
// Every bounded operation terminates its output, except into a buffer of size
// 0, which it leaves untouched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/net.h"

// ui_addr: byte 0 the record's length, byte 1 its kind (0 none, 1 IPv4,
// 3 host name), then port, address or name, and an optional text; every
// number in network order; never more than 128 bytes.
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
const char* addr_text(const sockaddr* sa);
const char* ui_addr_text(const unsigned char* rec);

// "%M" gives "<Serial> [<display name>]"; any other template "" and 0.
int fmt_client_label(char* out, char* out_end, const char* tmpl);

// For a socket that the user-mode stack redirected to a local listener: the
// address the client asked for, and the client's own address (0, or -1 when
// the stack knows no such connection). The stack fills in the hook.
int addr_redirect_dest(plat_socket_t s, sockaddr_in* out);
int addr_redirect_client(plat_socket_t s, sockaddr_in* out);
extern int (*addr_redirect_hook)(plat_socket_t s, int client, sockaddr_in* out);

// A name beginning with '#' is put behind the device agent's name prefix; the
// heap copy is returned and stored in *copy for the caller to free. Other
// names come back unchanged. A result over 255 bytes is refused: null.
const char* addr_expand_name(const char* name, char** copy);
extern const char* (*addr_name_prefix_hook)();

// RFC 1071 sum: big-endian 16-bit words; an odd last byte is a high byte, so
// only the last piece of a chained sum may have an odd length.
uint32_t ip_cksum_add(const void* data, size_t len, uint32_t sum);
// The complemented sum, in network byte order (store it as it is).
uint16_t ip_cksum_final(uint32_t sum);
// Netmask of an n-bit prefix, network order (n <= 0 gives 0, n >= 32 all ones).
uint32_t ip_prefix_to_mask(int n);
// Prefix length of a netmask (network order, or dotted text), -1 when the bits
// are not contiguous (or the text is no address).
int ip_mask_to_prefix(uint32_t mask);
int ip_mask_text_to_prefix(const char* text);
// Non-zero and below 224.0.0.0; not public (zero, multicast and above, 10/8,
// 172.16/12, 192.168/16, 169.254/16). Network order.
bool ip_is_unicast(uint32_t addr);
bool ip_is_private(uint32_t addr);

// Formatted text into a file (truncated): 0, or -1 when it cannot be opened,
// written or closed.
int file_printf(const char* path, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

char* str_copy(char* buf, const char* src, size_t size);
char* str_dup_len(const void* bytes, ptrdiff_t len);
int str_cmp(const char* a, const char* b);
// Letter case is ignored for ASCII letters only. The needle must not be empty.
const char* str_find_nocase(const char* haystack, const char* needle);
const char* str_thousands(unsigned long long n);
size_t str_utf8_to_latin1(const char* src, char* out, size_t size);
char* str_utf8_to_latin1_dup(const char* src);
size_t str_utf8_to_latin1_ent(const char* src, char* out, size_t size);
// As the _ent form, with the four HTML specials written as references.
size_t str_utf8_to_html(const char* src, char* out, size_t size);
char* str_latin1_to_utf8_dup(const char* src);
size_t str_latin1_to_utf8(const char* src, char* out, size_t size);

// One blank-delimited token: "..." quotes, backslash escapes (n LF, r CR).
// Returns the bytes of src consumed.
size_t str_token(const char* src, char* out, size_t size);
char* str_token_dup(const char* src, size_t* consumed);
// A text between double quotes with \\ \" \r \n escapes.
int str_write_quoted(FILE* f, const char* s);
size_t str_quote(const char* s, char* out, size_t size);
char* str_append(char* buf, const char* src, size_t size);
const char* str_or_quotes(const char* s);
char* str_dup_nonempty(const char* s);
bool mem_is_zero(const void* p, size_t len);
char* str_lower_copy(char* out, const char* src, size_t size);
const char* str_duration(unsigned long seconds);
bool str_is_hostname(const char* s);
bool str_is_email(const char* s);
