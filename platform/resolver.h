// The system resolver's cache: flushed when routes change, so that names
// resolved before a remote network appeared are asked again.
//
// The counterpart on Linux is systemd-resolved, over the system bus
// (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket): org.freedesktop.resolve1,
// object /org/freedesktop/resolve1, org.freedesktop.resolve1.Manager.FlushCaches.
// It serves only privileged callers, so the service calls it. A machine
// without a caching resolver (no system bus, nobody owning the name) has
// nothing to flush.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum : int {
    PLAT_RESOLVER_FLUSHED = 0,
    PLAT_RESOLVER_NONE = 1,    // no caching resolver runs: nothing done
    PLAT_RESOLVER_FAILED = 2,  // the resolver refused or failed; *why says how
};

int plat_resolver_flush_caches(std::string* why);

// The IPv4 addresses of the system's resolvers (network order, sorted, each
// once): the "nameserver" lines of /etc/resolv.conf and of systemd-resolved's
// list of the servers it asks. The files are looked at again at most once a
// second, and read again only when they changed.
std::vector<uint32_t> plat_resolver_addresses();
