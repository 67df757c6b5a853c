// What the program reports about the machine it runs on.
#pragma once
#include <string>

// "Linux <kernel release> (<machine>)", e.g. "Linux 6.1.0-18-amd64 (x86_64)".
// The system's name with its release, its service-pack text (none here) and
// its architecture, from uname.
struct plat_os_version {
    std::string name;
    std::string service_pack;
    std::string arch;
};
plat_os_version plat_os_version_info();
// The host name (gethostname); empty when unknown.
std::string plat_host_name();
// Whether a raw ICMP socket can be opened (needs CAP_NET_RAW): 0, or the
// Winsock-style error of the attempt.
int plat_raw_icmp_probe();
// Whether the process runs with root's rights (effective uid 0).
bool plat_is_root();
// The login name of a user, or "uid <n>" when the system knows none.
std::string plat_user_name(long uid);
