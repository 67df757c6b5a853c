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
#include <string>

enum : int {
    PLAT_RESOLVER_FLUSHED = 0,
    PLAT_RESOLVER_NONE = 1,    // no caching resolver runs: nothing done
    PLAT_RESOLVER_FAILED = 2,  // the resolver refused or failed; *why says how
};

int plat_resolver_flush_caches(std::string* why);
