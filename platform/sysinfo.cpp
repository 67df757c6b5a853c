/*
 * Reports facts about the machine from uname, gethostname, the effective uid and the password
 * database; each lookup falls back to a fixed or empty value instead of failing.
 */
#include "platform/sysinfo.h"

#include <pwd.h>
#include <vector>

#include "platform/errors.h"

#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

plat_os_version plat_os_version_info() {
    utsname u{};
    if (uname(&u) != 0) return plat_os_version{"Linux", "", "unknown"};
    return plat_os_version{std::string(u.sysname) + " " + u.release, "", u.machine};
}

std::string plat_host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and gethostname may fill one byte less, so the last byte is always a
    // terminating zero.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

int plat_raw_icmp_probe() {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return plat_error_from_errno(errno);
    close(fd);
    return 0;
}

bool plat_is_root() { return geteuid() == 0; }

std::string plat_user_name(long uid) {
    constexpr size_t BUFFER = 16384;
    std::vector<char> buf(BUFFER);
    passwd pw{}, *res = nullptr;
    if (uid >= 0 && getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name)
        return res->pw_name;
    // A negative uid is not looked up and comes back as "uid -1".
    return "uid " + std::to_string(uid);
}
