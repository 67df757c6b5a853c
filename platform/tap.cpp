/*
 * Manages Linux TAP interfaces through /dev/net/tun. It attaches to existing interfaces for frame
 * I/O, with or without a virtio-net header that carries checksum and segmentation offloads. It
 * also creates persistent interfaces, removes them and finds one by its alias. attach performs the
 * shared open and TUNSETIFF, and SIOC ioctls and rtnetlink set the up flag and the alias. Errors
 * come back as Win32-style numbers, and device_error turns a vanished or downed device into 995.
 */
#include "platform/tap.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/uio.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <endian.h>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/netlink.h"

namespace {
constexpr int ERROR_OPERATION_ABORTED = 995;

// struct virtio_net_hdr of <linux/virtio_net.h>, which does not build as C++.
struct virtio_net_hdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
// Ten bytes with no padding: two single bytes, then four 16-bit fields from an even offset.
// plat_tap_open_offload gives the kernel this exact size, so each frame starts right after it.
static_assert(sizeof(virtio_net_hdr) == 10);

int device_error(int e) {
    // The device was deleted (EBADFD), vanished (ENODEV, ENXIO) or is down
    // (EIO on write): all of them end the adapter's I/O like an abort.
    if (e == EBADFD || e == ENODEV || e == ENXIO || e == EIO) return ERROR_OPERATION_ABORTED;
    return plat_error_from_errno(e);
}

bool copy_name(const char* name, ifreq* ifr) {
    size_t n = std::strlen(name);
    // IFNAMSIZ counts the terminating zero, so names of 1 to 15 characters fit; the memset keeps
    // that zero and clears the flags union.
    if (n == 0 || n >= IFNAMSIZ) return false;
    std::memset(ifr, 0, sizeof *ifr);
    std::memcpy(ifr->ifr_name, name, n);
    return true;
}

int attach(const char* name, int* err, int flags, short tun_flags = 0) {
    ifreq ifr;
    if (!copy_name(name, &ifr)) {
        *err = FL_ERROR_FILE_NOT_FOUND;
        return -1;
    }
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | flags);
    if (fd < 0) {
        *err = plat_error_from_errno(errno);
        return -1;
    }
    // IFF_NO_PI drops the kernel's packet-information prefix, so reads and writes carry bare
    // Ethernet frames, after the virtio header when IFF_VNET_HDR is added.
    ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | tun_flags);
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        *err = plat_error_from_errno(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int if_flags(const char* name, short* flags) {
    ifreq ifr;
    // Any failure gives -1 without an error number; plat_tap_open then takes the state as unknown
    // and goes on.
    if (!copy_name(name, &ifr)) return -1;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int r = ::ioctl(s, SIOCGIFFLAGS, &ifr);
    ::close(s);
    if (r < 0) return -1;
    *flags = ifr.ifr_flags;
    return 0;
}

int set_up(const char* name) {
    ifreq ifr;
    if (!copy_name(name, &ifr)) return FL_ERROR_INVALID_PARAMETER;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return plat_error_from_errno(errno);
    // Read, add IFF_UP, then write back: writing IFF_UP alone would clear every other flag of the
    // interface.
    int r = ::ioctl(s, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        ifr.ifr_flags |= IFF_UP;
        r = ::ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    int e = r < 0 ? plat_error_from_errno(errno) : 0;
    ::close(s);
    return e;
}

// One rtnetlink request answered by an acknowledgement.
int netlink_request(nlmsghdr* req) {
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return plat_error_from_errno(errno);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = 0;
    if (::sendto(s, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        result = plat_error_from_errno(errno);
    } else {
        alignas(nlmsghdr) char buf[4096];
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n < 0) {
            result = plat_error_from_errno(errno);
        } else {
            // Only the first NLMSG_ERROR in one 4096-byte receive is looked at. Its error code 0
            // is the plain acknowledgement, and a reply without any NLMSG_ERROR also counts as
            // success.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type == NLMSG_ERROR) {
                    auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
                    if (e->error) result = plat_error_from_errno(-e->error);
                    break;
                }
            }
        }
    }
    ::close(s);
    return result;
}

int set_alias(const char* name, const char* alias) {
    unsigned index = ::if_nametoindex(name);
    if (!index) return FL_ERROR_FILE_NOT_FOUND;
    size_t alen = std::strlen(alias);
    // 255 bytes at most: RTA_LENGTH(255) is 259, aligned to 260, well within the 512-byte
    // attribute area.
    if (alen > 255) return FL_ERROR_INVALID_PARAMETER;
    struct {
        nlmsghdr h;
        ifinfomsg i;
        char attrs[512];
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    req.h.nlmsg_type = RTM_NEWLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = static_cast<int>(index);
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
    rta->rta_type = IFLA_IFALIAS;
    // The alias goes in without a terminating zero. For "lan", RTA_LENGTH(3) is 7, so nlmsg_len
    // becomes 32 (header plus ifinfomsg) plus RTA_ALIGN(7) = 8, which is 40.
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(alen));
    std::memcpy(RTA_DATA(rta), alias, alen);
    req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(rta->rta_len);
    return netlink_request(&req.h);
}
}  // namespace

bool plat_tap_name(const char* adapter, char name[16]) {
    size_t n = std::strlen(adapter);
    // The braced form becomes "fl" plus lower-case digits, 15 characters in all:
    // "{0123ABCD-4567-89EF-0123-456789ABCDEF}" gives "fl0123abcd45678". Hyphens are skipped
    // wherever they stand, and any other non-hex character refuses the name.
    if (n >= 2 && adapter[0] == '{' && adapter[n - 1] == '}') {
        // A GUID: 32 hex digits with hyphens; the name keeps the first 13.
        char out[16] = "fl";
        size_t digits = 0;
        for (size_t i = 1; i + 1 < n; i++) {
            char c = adapter[i];
            if (c == '-') continue;
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
            if (digits < 13) out[2 + digits] = c;
            digits++;
        }
        if (digits != 32) return false;
        out[15] = 0;
        std::memcpy(name, out, 16);
        return true;
    }
    // Any other name is used as an interface name as it stands: 1 to 15 characters with no '/' or
    // space, copied with its terminating zero.
    if (n == 0 || n >= IFNAMSIZ || std::strchr(adapter, '/') || std::strchr(adapter, ' ')) return false;
    std::memcpy(name, adapter, n + 1);
    return true;
}

int plat_tap_open(const char* name, int* err) {
    // As root TUNSETIFF would quietly create a fresh interface; only an
    // existing one is opened.
    if (!::if_nametoindex(name)) {
        *err = FL_ERROR_FILE_NOT_FOUND;
        return -1;
    }
    short flags = 0;
    // An interface known to be down is refused as aborted; when its flags cannot be read, the open
    // goes ahead.
    if (if_flags(name, &flags) == 0 && !(flags & IFF_UP)) {
        *err = ERROR_OPERATION_ABORTED;
        return -1;
    }
    int fd = attach(name, err, O_NONBLOCK);
    // Offloads that an earlier opener switched on stay with the interface;
    // frames cut or checksummed by nobody must not reach this one.
    if (fd >= 0 && ::ioctl(fd, TUNSETOFFLOAD, 0u) < 0) {
        *err = plat_error_from_errno(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int plat_tap_open_offload(const char* name, int* err) {
    // plat_tap_open runs only for its checks (the interface exists and is not down). Its
    // descriptor is then closed, and the interface is attached again with IFF_VNET_HDR, because
    // the framing is chosen at TUNSETIFF.
    int fd = plat_tap_open(name, err);
    if (fd < 0) return -1;
    ::close(fd);
    fd = attach(name, err, O_NONBLOCK, IFF_VNET_HDR);
    if (fd < 0) return -1;
    int hdr = sizeof(virtio_net_hdr);
    // With the header size set, TUN_F_CSUM and TUN_F_TSO4 let frames pass without checksums or as
    // IPv4 TCP segments larger than the MTU, described by the header's fields; if either ioctl
    // fails, the descriptor is closed.
    unsigned offloads = TUN_F_CSUM | TUN_F_TSO4;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &hdr) < 0 || ::ioctl(fd, TUNSETOFFLOAD, offloads) < 0) {
        *err = plat_error_from_errno(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int plat_tap_open_with(const char* name, bool* offload, int* err) {
    // *offload is both the request and the outcome: a failed offload open falls back to a plain
    // one and clears it, which tells the caller which framing the descriptor uses, and *err then
    // holds the fallback's error.
    int fd = *offload ? plat_tap_open_offload(name, err) : -1;
    if (fd >= 0) return fd;
    *offload = false;
    return plat_tap_open(name, err);
}

bool plat_tap_descriptor_is(int fd, const char* name, bool offload) {
    ifreq ifr{};
    if (fd < 0 || ::ioctl(fd, TUNGETIFF, &ifr) != 0) return false;
    ifr.ifr_name[IFNAMSIZ - 1] = 0;
    // Only the framing bits are compared: a plain descriptor must lack IFF_VNET_HDR, an offload
    // one must have it, and IFF_TUN must be clear.
    short want = static_cast<short>(IFF_TAP | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
    short kind = static_cast<short>(IFF_TUN | IFF_TAP | IFF_NO_PI | IFF_VNET_HDR);
    return std::strcmp(ifr.ifr_name, name) == 0 && (ifr.ifr_flags & kind) == want;
}

// The header's fields are little-endian (a virtio 1.0 header on x86 and
// arm64, which is all this runs on); converted here all the same.
long plat_tap_read_meta(int fd, plat_tap_meta* meta, void* buf, size_t n, int* err) {
    virtio_net_hdr h{};
    iovec iov[2] = {{&h, sizeof h}, {buf, n}};
    for (;;) {
        ssize_t r = ::readv(fd, iov, 2);
        // A result shorter than the header (0 included) and EAGAIN on the non-blocking descriptor
        // both give 0, meaning no frame; otherwise the result is the frame's length without the
        // header.
        if (r >= static_cast<ssize_t>(sizeof h)) {
            meta->flags = h.flags;
            meta->gso_type = h.gso_type;
            meta->hdr_len = le16toh(h.hdr_len);
            meta->gso_size = le16toh(h.gso_size);
            meta->csum_start = le16toh(h.csum_start);
            meta->csum_offset = le16toh(h.csum_offset);
            return r - static_cast<ssize_t>(sizeof h);
        }
        if (r >= 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        *err = device_error(errno);
        return -1;
    }
}

long plat_tap_write_meta(int fd, const plat_tap_meta* meta, const void* buf, size_t n, int* err) {
    plat_tap_piece whole{buf, n};
    return plat_tap_write_pieces(fd, meta, &whole, 1, err);
}

long plat_tap_write_pieces(int fd, const plat_tap_meta* meta, const plat_tap_piece* pieces, size_t n, int* err) {
    // The header takes iov[0], so only PLAT_TAP_PIECES_MAX pieces fit after it.
    if (n > PLAT_TAP_PIECES_MAX) {
        *err = plat_error_from_errno(EINVAL);
        return -1;
    }
    virtio_net_hdr h{};
    h.flags = meta->flags;
    h.gso_type = meta->gso_type;
    h.hdr_len = htole16(meta->hdr_len);
    h.gso_size = htole16(meta->gso_size);
    h.csum_start = htole16(meta->csum_start);
    h.csum_offset = htole16(meta->csum_offset);
    iovec iov[PLAT_TAP_PIECES_MAX + 1];
    iov[0] = {&h, sizeof h};
    for (size_t i = 0; i < n; i++) iov[i + 1] = {const_cast<void*>(pieces[i].data), pieces[i].len};
    for (;;) {
        ssize_t r = ::writev(fd, iov, static_cast<int>(n + 1));
        // The count excludes the header. Unlike in reads, EAGAIN is not turned into 0 and is
        // returned as an error through device_error.
        if (r >= static_cast<ssize_t>(sizeof h)) return r - static_cast<ssize_t>(sizeof h);
        if (r >= 0) return 0;
        if (errno == EINTR) continue;
        *err = device_error(errno);
        return -1;
    }
}

long plat_tap_read(int fd, void* buf, size_t n, int* err) {
    for (;;) {
        // For a descriptor without IFF_VNET_HDR: the bytes are the bare frame, and EAGAIN gives 0
        // for nothing ready.
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        *err = device_error(errno);
        return -1;
    }
}

long plat_tap_write(int fd, const void* buf, size_t n, int* err) {
    for (;;) {
        ssize_t r = ::write(fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        *err = device_error(errno);
        return -1;
    }
}

int plat_tap_set_carrier(int fd, bool connected, int* err) {
    int on = connected ? 1 : 0;
    if (::ioctl(fd, TUNSETCARRIER, &on) < 0) {
        *err = device_error(errno);
        return -1;
    }
    return 0;
}

void plat_tap_close(int fd) {
    if (fd >= 0) ::close(fd);
}

int plat_tap_create(const char* name, const char* alias) {
    int err = 0;
    int fd = attach(name, &err, 0);
    if (fd < 0) return err;
    // Persistence must be set before the close, or the interface that attach just made would
    // vanish together with its only descriptor.
    int r = ::ioctl(fd, TUNSETPERSIST, 1) < 0 ? plat_error_from_errno(errno) : 0;
    ::close(fd);
    if (r) return r;
    // Made by root for no one user, as root's own tools make adapters.
    if (int e = plat_link_record_owner(static_cast<int>(::if_nametoindex(name)), name, PLAT_OWNER_NO_ONE))
        return plat_error_from_errno(e);
    // The owner record comes before the alias and the up flag, and a failing step returns at once,
    // leaving the interface persistent.
    if (alias && *alias && (r = set_alias(name, alias)) != 0) return r;
    return set_up(name);
}

int plat_tap_create_persistent(const char* name, long owner_uid) {
    // TUNSETIFF would attach to an existing interface instead of failing.
    if (::if_nametoindex(name)) return 183;
    int err = 0;
    int fd = attach(name, &err, 0);
    if (fd < 0) return err;
    int r = 0;
    // A negative owner_uid leaves the owner unset. If TUNSETOWNER fails, persistence is never set,
    // so the interface vanishes when the descriptor closes.
    if (owner_uid >= 0 && ::ioctl(fd, TUNSETOWNER, owner_uid) < 0) r = plat_error_from_errno(errno);
    if (r == 0 && ::ioctl(fd, TUNSETPERSIST, 1) < 0) r = plat_error_from_errno(errno);
    ::close(fd);
    return r;
}

int plat_tap_remove(const char* name) {
    if (!::if_nametoindex(name)) return FL_ERROR_FILE_NOT_FOUND;
    int err = 0;
    int fd = attach(name, &err, 0);
    if (fd < 0) return err;
    // Clearing persistence lets the interface be deleted once the last descriptor on it closes,
    // which may be the close below.
    int r = ::ioctl(fd, TUNSETPERSIST, 0) < 0 ? plat_error_from_errno(errno) : 0;
    ::close(fd);
    return r;
}

bool plat_tap_find_by_alias(const char* alias, char name[16]) {
    std::vector<plat_link_info> links;
    if (plat_link_list(&links) != 0) return false;
    // Another user's adapter of the same name is that user's: never taken.
    // Whose it is comes from the record its maker left on it, never from the
    // TAP's owner, which a holder of its descriptor may have changed.
    int64_t me = ::geteuid();
    auto mine = [me](const plat_link_info& l) {
        return l.tap && (l.made_for == me || (me == 0 && l.made_for == PLAT_OWNER_NO_ONE));
    };
    // Exact matches win over numbered ones: for "Lab", an adapter aliased "Lab" is taken before
    // "Lab #2", and within each pass the first in plat_link_list's order wins. Root also takes
    // adapters recorded as made for no one.
    std::string numbered = std::string(alias) + " #";
    const plat_link_info* hit = nullptr;
    for (const auto& l : links)
        if (!hit && mine(l) && l.alias == alias) hit = &l;
    for (const auto& l : links)
        if (!hit && mine(l) && l.alias.compare(0, numbered.size(), numbered) == 0) hit = &l;
    // The name and its terminating zero must fit the 16-byte buffer.
    if (!hit || hit->name.size() >= 16) return false;
    std::memcpy(name, hit->name.c_str(), hit->name.size() + 1);
    return true;
}
