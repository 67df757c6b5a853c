// Names of IP protocols and services, and normalisers of the address,
// network and port-range texts a user writes. Texts handed out live in
// per-thread buffers (valid until the same operation runs again on the
// thread). Addresses are dotted IPv4; a prefix is written "/n" and a mask
// "/a.b.c.d" or after a blank.
#pragma once
#include <cstddef>

// "icmp", "tcp", "udp", else the system's name, else the number.
const char* ip_proto_name(int proto);
// The service name of a port for ICMP, TCP and UDP (the system's database);
// null for other protocols or an unknown port.
const char* ip_service_name(int port, int proto);

// In place; 0, or -1 with ip_normalize_error() naming the kind and the input
// ("invalid address: ...", "invalid network: ...", "invalid IP alias: ...").
// An address with an optional prefix or mask: "a.b.c.d", or "a.b.c.d/n" for n < 32.
int ip_normalize_host(char* text, size_t size);
// A network and its mask (required): "a.b.c.d/n" with the host bits cleared.
int ip_normalize_network(char* text, size_t size);
// An alias address and its mask (required): "a.b.c.d/n", the address kept.
int ip_normalize_alias(char* text, size_t size);
// A dotted address ending in ".0" gets "/32" (so it is not read as a network).
int ip_append_host_prefix(char* text, size_t size);
// "n", "n-m", "n:m" or a service name into "%d" or "%d-%d" (1..65535, n <= m);
// for ICMP (proto 1) one type below 256. 0, or -1 naming "type" or "port".
int ip_normalize_port_range(char* text, size_t size, int proto);
const char* ip_normalize_error();
