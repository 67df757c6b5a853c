/*
 * Talks rtnetlink with the kernel to list and change links, IPv4 addresses, routes and policy
 * rules, and to watch for changes to them. Each request is built in an nl_writer and sent by
 * transact over the calling thread's own netlink socket, which is opened on first use. transact
 * splits the answers into messages, keeps those with the request's sequence number, and hands each
 * to a callback that parses it with attr_reader. Failures come back as errno values, not through a
 * last-error. Announcements use a separate non-blocking socket: plat_net_watch_open opens it,
 * plat_net_watch_ignore can filter it, plat_net_watch_read drains it and plat_net_watch_close
 * closes it.
 */
#include "platform/netlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/fib_rules.h>
#include <linux/filter.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bound on one request. The largest built here is a rule with an interface name, a uid range and a
// handful of u32 attributes, far below this bound.
constexpr size_t REQUEST_MAX = 1024;
// Receive buffer size for one recv. A dump arrives over several reads of up to this many bytes
// each.
constexpr size_t ANSWER_MAX = 65536;

// One request message: header, a fixed body, attributes. Any write that does
// not fit marks the message bad instead of running over.
struct nl_writer {
    // Aligned for nlmsghdr because header() casts the buffer's start to one.
    alignas(nlmsghdr) uint8_t buf[REQUEST_MAX];
    // Bytes written so far. It always stays a multiple of NLMSG_ALIGN, because reserve only adds
    // aligned sizes.
    size_t len = 0;
    // Sticky: after one failed reserve, every later write is refused as well, and transact returns
    // EINVAL instead of sending a truncated message.
    bool ok = true;

    // The whole buffer is zeroed, so padding and any body field the caller leaves unset go out as
    // zero. nlmsg_len and nlmsg_seq are filled in later by transact.
    nl_writer(uint16_t type, uint16_t flags) {
        std::memset(buf, 0, sizeof buf);
        len = NLMSG_HDRLEN;
        header()->nlmsg_type = type;
        header()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf); }
    // Returns room for n bytes rounded up to the netlink alignment, or null once the buffer would
    // overflow. For example, n = 5 takes 8 bytes.
    void* reserve(size_t n) {
        size_t aligned = NLMSG_ALIGN(n);
        // The check is written as a subtraction because len never exceeds sizeof buf, so it cannot
        // wrap the way len + aligned could.
        if (!ok || aligned > sizeof buf - len) {
            ok = false;
            return nullptr;
        }
        void* p = buf + len;
        len += aligned;
        return p;
    }
    template <typename T> T* body() { return static_cast<T*>(reserve(sizeof(T))); }
    // The attribute's length covers the header and n data bytes. The padding up to the next
    // alignment is reserved but not counted, as netlink expects.
    void attr(uint16_t type, const void* data, size_t n) {
        auto* a = static_cast<rtattr*>(reserve(RTA_LENGTH(n)));
        if (!a) return;
        a->rta_type = type;
        a->rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
        if (n) std::memcpy(RTA_DATA(a), data, n);
    }
    void attr_u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
    void attr_u8(uint16_t type, uint8_t v) { attr(type, &v, sizeof v); }
    // The trailing NUL is sent as well, since the kernel's string attributes here are
    // NUL-terminated.
    void attr_text(uint16_t type, const std::string& t) { attr(type, t.c_str(), t.size() + 1); }
    // A nested attribute: its header now, its length once the inner ones
    // are written (nest_end with what nest_begin gave).
    size_t nest_begin(uint16_t type) {
        // The offset is returned even when reserve fails, and nest_end ignores it in that case
        // because ok is then false.
        size_t at = len;
        auto* a = static_cast<rtattr*>(reserve(RTA_LENGTH(0)));
        if (a) a->rta_type = static_cast<unsigned short>(type | NLA_F_NESTED);
        return at;
    }
    void nest_end(size_t at) {
        if (!ok) return;
        // The nest's length runs from its own header to the current end, so it spans every
        // attribute written since nest_begin.
        reinterpret_cast<rtattr*>(buf + at)->rta_len = static_cast<unsigned short>(len - at);
    }
};

// Attributes of one answer, bounded by the bytes that hold them.
struct attr_reader {
    // Start of the attribute area; end is its size in bytes and pos is the offset of the next
    // attribute.
    const uint8_t* p;
    size_t end;
    size_t pos = 0;

    bool next(uint16_t* type, const uint8_t** data, size_t* n) {
        // Stops at the end of the area, or on a header whose length is shorter than a header or
        // longer than the bytes left. This prevents a malformed answer from being read past its
        // end.
        if (end - pos < sizeof(rtattr)) return false;
        rtattr a;
        std::memcpy(&a, p + pos, sizeof a);
        // The flag bits (such as NLA_F_NESTED) are masked off, so callers compare plain types.
        if (a.rta_len < sizeof(rtattr) || a.rta_len > end - pos) return false;
        *type = static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK);
        *data = p + pos + RTA_LENGTH(0);
        *n = a.rta_len - RTA_LENGTH(0);
        size_t step = RTA_ALIGN(a.rta_len);
        // The last attribute may have no padding after it, so pos is clamped to end and the next
        // call then returns false.
        pos = step > end - pos ? end : pos + step;
        return true;
    }
};

// Gives 0 when the attribute holds fewer than four bytes. The bytes are copied unchanged, so
// addresses stay in network order.
uint32_t read_u32(const uint8_t* d, size_t n) {
    uint32_t v = 0;
    if (n >= sizeof v) std::memcpy(&v, d, sizeof v);
    return v;
}

// Ends the text at the first NUL, or at n when there is none.
std::string read_text(const uint8_t* d, size_t n) {
    const void* nul = std::memchr(d, 0, n);
    return std::string(reinterpret_cast<const char*>(d), nul ? static_cast<const uint8_t*>(nul) - d : n);
}

// The calling thread's netlink socket.
struct nl_socket {
    // -1 until open succeeds, and again after transact drops a socket that timed out.
    int fd = -1;
    // Counts requests on this thread. The kernel echoes it in each answer, which is how late
    // answers to older requests are told apart.
    uint32_t seq = 0;
    std::vector<uint8_t> answer;
    // Runs at thread exit, as t_nl is thread_local.
    ~nl_socket() {
        if (fd >= 0) ::close(fd);
    }
    // Idempotent: a socket that is already open is reused. The result of the extended-ack option
    // is ignored.
    bool open() {
        if (fd >= 0) return true;
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return false;
        int one = 1;
        ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
        // A kernel that never answers must not hold a caller forever.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The size is set only here, so answer is sized whenever fd is open.
        answer.resize(ANSWER_MAX);
        return true;
    }
};
// One request socket per thread, so concurrent threads never read each other's answers or share a
// sequence counter.
thread_local nl_socket t_nl;

using answer_fn = std::function<void(const nlmsghdr* h, const uint8_t* body, size_t n)>;

// Sends one request and reads until its acknowledgement (or the end of a
// dump). Each answer message goes to on_message. 0 or an errno value.
int transact(nl_writer* w, const answer_fn& on_message) {
    // Covers every case where the writer ran out of room, including a failed body<> that the
    // caller did not check.
    if (!w->ok) return EINVAL;
    if (!t_nl.open()) return errno;
    nlmsghdr* h = w->header();
    h->nlmsg_len = static_cast<uint32_t>(w->len);
    h->nlmsg_seq = ++t_nl.seq;
    // NLM_F_EXCL shares its bit with half of NLM_F_DUMP.
    bool dump = (h->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // A request that is not a dump asks for an acknowledgement, so it always ends with an
    // NLMSG_ERROR message. A dump ends with NLMSG_DONE instead.
    if (!dump) h->nlmsg_flags |= NLM_F_ACK;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(t_nl.fd, w->buf, w->len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;
    for (;;) {
        // One recv may return several messages. The outer loop keeps reading until a DONE or ERROR
        // message with the current sequence number arrives.
        ssize_t got = ::recv(t_nl.fd, t_nl.answer.data(), t_nl.answer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The answer may still come; a fresh socket keeps it from being
            // taken for the next request's.
            int e = errno == EAGAIN ? ETIMEDOUT : errno;
            ::close(t_nl.fd);
            // The sequence number is kept, so the new socket continues from the next value.
            t_nl.fd = -1;
            return e;
        }
        const uint8_t* buf = t_nl.answer.data();
        size_t end = static_cast<size_t>(got), pos = 0;
        while (end - pos >= sizeof(nlmsghdr)) {
            nlmsghdr m;
            std::memcpy(&m, buf + pos, sizeof m);
            // A header that claims more bytes than were received ends this batch. The outer loop
            // then waits for the next recv.
            if (m.nlmsg_len < sizeof m || m.nlmsg_len > end - pos) break;
            const uint8_t* body = buf + pos + NLMSG_HDRLEN;
            size_t n = m.nlmsg_len - NLMSG_HDRLEN;
            size_t step = NLMSG_ALIGN(m.nlmsg_len);
            // The step past the last message may go beyond the received bytes, so pos is clamped
            // as in attr_reader.
            pos = step > end - pos ? end : pos + step;
            if (m.nlmsg_seq != t_nl.seq) continue;  // late answer to an earlier request
            if (m.nlmsg_type == NLMSG_DONE) return 0;
            if (m.nlmsg_type == NLMSG_ERROR) {
                // The body begins with the kernel's error code, which is negative or 0. An
                // acknowledgement carries 0, so success returns 0. For example, -17 (EEXIST)
                // returns 17.
                int e = static_cast<int>(read_u32(body, n));
                return e < 0 ? -e : e;
            }
            on_message(&m, body, n);
        }
    }
}

// Each field is set only when its attribute is present and long enough, so the others keep what
// parse_link set.
void parse_tun(const uint8_t* d, size_t n, plat_link_info* out) {
    attr_reader r{d, n};
    uint16_t type;
    const uint8_t* v;
    size_t len;
    while (r.next(&type, &v, &len)) {
        if (type == IFLA_TUN_TYPE && len >= 1) out->tap = v[0] == IFF_TAP;
        if (type == IFLA_TUN_PERSIST && len >= 1) out->persist = v[0] != 0;
        if (type == IFLA_TUN_OWNER && len >= 4) out->owner = read_u32(v, len);
        if (type == IFLA_TUN_GROUP && len >= 4) out->group = read_u32(v, len);
    }
}

// The owner record among a link's alternative names: "<name>.u<uid>" or
// "<name>.n".
void parse_owner_record(const std::string& alt, plat_link_info* out) {
    // The record must start with the link's current name. An empty name matches nothing.
    if (out->name.empty() || alt.compare(0, out->name.size(), out->name) != 0) return;
    std::string mark = alt.substr(out->name.size());
    // ".n" is the form plat_link_record_owner writes for PLAT_OWNER_NO_ONE.
    if (mark == ".n") {
        out->made_for = PLAT_OWNER_NO_ONE;
        return;
    }
    // Accepts ".u" followed by 1 to 10 digits, which always fits in a long long, so stoll cannot
    // overflow. For example, name "tun0" with the record "tun0.u1000" gives 1000.
    if (mark.size() < 3 || mark.size() > 12 || mark.compare(0, 2, ".u") != 0 ||
        mark.find_first_not_of("0123456789", 2) != std::string::npos)
        return;
    out->made_for = std::stoll(mark.substr(2));
}

// IFLA_INFO_DATA is read as tun data only if the kind attribute came before it in this list.
void parse_linkinfo(const uint8_t* d, size_t n, plat_link_info* out) {
    attr_reader r{d, n};
    uint16_t type;
    const uint8_t* v;
    size_t len;
    bool tun = false;
    while (r.next(&type, &v, &len)) {
        if (type == IFLA_INFO_KIND) tun = read_text(v, len) == "tun";
        if (type == IFLA_INFO_DATA && tun) parse_tun(v, len, out);
    }
    // A link that is not tun never reports itself as a tap, even if an earlier field said so.
    if (!tun) out->tap = false;
}

// Only link messages with a complete ifinfomsg header are accepted. On a false return, out is left
// untouched.
bool parse_link(const nlmsghdr* h, const uint8_t* body, size_t n, plat_link_info* out) {
    if ((h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) || n < NLMSG_ALIGN(sizeof(ifinfomsg)))
        return false;
    ifinfomsg ifi;
    std::memcpy(&ifi, body, sizeof ifi);
    *out = plat_link_info{ifi.ifi_index, (ifi.ifi_flags & IFF_UP) != 0, false, false, -1, {}, {}};
    // The attributes start after the aligned header. The subtraction cannot wrap because n was
    // checked above.
    attr_reader r{body + NLMSG_ALIGN(sizeof ifi), n - NLMSG_ALIGN(sizeof ifi)};
    uint16_t type;
    const uint8_t* v;
    size_t len;
    std::vector<std::string> alt_names;
    while (r.next(&type, &v, &len)) {
        if (type == IFLA_IFNAME) out->name = read_text(v, len);
        if (type == IFLA_IFALIAS) out->alias = read_text(v, len);
        if (type == IFLA_LINKINFO) parse_linkinfo(v, len, out);
        if (type == IFLA_PROP_LIST) {
            attr_reader props{v, len};
            uint16_t pt;
            const uint8_t* pv;
            size_t pn;
            while (props.next(&pt, &pv, &pn))
                if (pt == IFLA_ALT_IFNAME) alt_names.push_back(read_text(pv, pn));
        }
    }
    // The name comes in any order among the attributes.
    for (const auto& alt : alt_names) parse_owner_record(alt, out);
    // Address families are not checked here, because links carry AF_UNSPEC.
    return true;
}

// The kernel's route types this layer reads, by their number.
bool known_type(uint8_t t) {
    // These are the only types plat_route_change accepts and parse_route reports. Multicast,
    // blackhole and other kinds are dropped.
    return t == RTN_UNICAST || t == RTN_LOCAL || t == RTN_BROADCAST || t == RTN_THROW;
}

// One IPv4 route of a type above, in any table: false for any other.
bool parse_route(const uint8_t* body, size_t n, plat_route4* out) {
    // Attributes are read before the family and type are checked. When the result is false, out is
    // left as it was.
    if (n < NLMSG_ALIGN(sizeof(rtmsg))) return false;
    rtmsg m;
    std::memcpy(&m, body, sizeof m);
    plat_route4 r{0, m.rtm_dst_len, 0, 0, 0, m.rtm_protocol};
    // The header holds only the low table numbers, so RTA_TABLE below overrides it for tables past
    // 255.
    r.table = m.rtm_table;
    r.type = m.rtm_type;
    attr_reader a{body + NLMSG_ALIGN(sizeof m), n - NLMSG_ALIGN(sizeof m)};
    uint16_t type;
    const uint8_t* v;
    size_t len;
    while (a.next(&type, &v, &len)) {
        // Addresses are kept in the network byte order the kernel sends.
        if (type == RTA_DST) r.dest = read_u32(v, len);
        if (type == RTA_GATEWAY) r.gateway = read_u32(v, len);
        if (type == RTA_OIF) r.ifindex = static_cast<int>(read_u32(v, len));
        if (type == RTA_PRIORITY) r.metric = read_u32(v, len);
        if (type == RTA_TABLE) r.table = read_u32(v, len);
        if (type == RTA_PREFSRC) r.source = read_u32(v, len);
    }
    // A prefix longer than 32 cannot be IPv4, so such a message is rejected even if the family
    // says AF_INET.
    if (m.rtm_family != AF_INET || !known_type(m.rtm_type) || r.prefix > 32) return false;
    *out = r;
    return true;
}

// Filter for plat_route_list: ordinary routes of the main table only.
bool main_unicast(const plat_route4& r) { return r.table == PLAT_TABLE_MAIN && r.type == PLAT_ROUTE_UNICAST; }

// One IPv4 address of a link: false for any other family.
bool parse_addr(const uint8_t* body, size_t n, plat_link_addr4* out) {
    if (n < NLMSG_ALIGN(sizeof(ifaddrmsg))) return false;
    ifaddrmsg m;
    std::memcpy(&m, body, sizeof m);
    // Rejected for a family other than IPv4, or for a prefix length that no IPv4 address can have.
    if (m.ifa_family != AF_INET || m.ifa_prefixlen > 32) return false;
    plat_addr4 a{0, m.ifa_prefixlen};
    attr_reader r{body + NLMSG_ALIGN(sizeof m), n - NLMSG_ALIGN(sizeof m)};
    uint16_t type;
    const uint8_t* v;
    size_t len;
    while (r.next(&type, &v, &len))
        if (type == IFA_LOCAL || (type == IFA_ADDRESS && !a.addr)) a.addr = read_u32(v, len);
    *out = plat_link_addr4{static_cast<int>(m.ifa_index), a};
    return true;
}

// For link requests with no answer body. attrs may be empty, and then only the header goes out.
int link_request(uint16_t type, int index, const std::function<void(nl_writer*)>& attrs) {
    nl_writer w(type, 0);
    auto* ifi = w.body<ifinfomsg>();
    if (!ifi) return EINVAL;
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    if (attrs) attrs(&w);
    // The callback discards every answer, so only the acknowledgement's code is returned.
    return transact(&w, [](const nlmsghdr*, const uint8_t*, size_t) {});
}

}  // namespace

// The list is cleared first. If the dump fails partway, out holds the links parsed before the
// failure.
int plat_link_list(std::vector<plat_link_info>* out) {
    out->clear();
    nl_writer w(RTM_GETLINK, NLM_F_DUMP);
    auto* ifi = w.body<ifinfomsg>();
    // A failed body<> is not checked here, because it leaves the writer marked bad and transact
    // then returns EINVAL.
    if (ifi) ifi->ifi_family = AF_UNSPEC;
    return transact(&w, [out](const nlmsghdr* h, const uint8_t* body, size_t n) {
        plat_link_info info;
        if (parse_link(h, body, n, &info)) out->push_back(std::move(info));
    });
}

namespace {
// One link by index or name (index 0). The answer ends with the
// acknowledgement that transact asks for.
int link_query(int index, const char* name, plat_link_info* out) {
    // With a name and index 0, the kernel looks the link up by name.
    nl_writer w(RTM_GETLINK, 0);
    auto* ifi = w.body<ifinfomsg>();
    if (!ifi) return EINVAL;
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    if (name) w.attr(IFLA_IFNAME, name, std::strlen(name) + 1);
    // Only the link's own record: no statistics or per-VF data.
    w.attr_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    bool found = false;
    int rc = transact(&w, [&](const nlmsghdr* h, const uint8_t* body, size_t len) {
        // parse_link runs on every answer. found stays true once any answer was a link, and out
        // ends with the last one.
        found = parse_link(h, body, len, out) || found;
    });
    // An acknowledgement with no link record is reported as ENODEV.
    if (rc == 0 && !found) rc = ENODEV;
    return rc;
}
}  // namespace

int plat_link_get(const char* name, plat_link_info* out) {
    size_t n = std::strlen(name);
    // IFNAMSIZ counts the NUL, so names of 1 to 15 characters are looked up. Any other length is
    // ENODEV without a request.
    if (n == 0 || n >= IFNAMSIZ) return ENODEV;
    return link_query(0, name, out);
}

int plat_link_by_index(int index, plat_link_info* out) {
    if (index <= 0) return ENODEV;
    return link_query(index, nullptr, out);
}

int plat_link_set_up(int index, bool up) {
    nl_writer w(RTM_NEWLINK, 0);
    auto* ifi = w.body<ifinfomsg>();
    if (!ifi) return EINVAL;
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    // ifi_change limits the change to IFF_UP, so no other flag of the link is touched.
    ifi->ifi_flags = up ? IFF_UP : 0;
    ifi->ifi_change = IFF_UP;
    return transact(&w, [](const nlmsghdr*, const uint8_t*, size_t) {});
}

int plat_link_set_alias(int index, const char* alias) {
    size_t n = std::strlen(alias);
    // The alias is sent without its NUL, and at most 255 bytes are allowed.
    if (n > 255) return EINVAL;
    return link_request(RTM_NEWLINK, index, [&](nl_writer* w) { w->attr(IFLA_IFALIAS, alias, n); });
}

int plat_link_delete(int index) { return link_request(RTM_DELLINK, index, nullptr); }

namespace {
// The scope a route of each type is made with.
uint8_t scope_of(const plat_route4& r) {
    // Local routes are host scope and broadcast routes are link scope. Unicast routes are universe
    // scope when they go through a gateway and link scope when they are direct.
    switch (r.type) {
    case PLAT_ROUTE_LOCAL: return RT_SCOPE_HOST;
    case PLAT_ROUTE_BROADCAST: return RT_SCOPE_LINK;
    case PLAT_ROUTE_THROW: return RT_SCOPE_UNIVERSE;
    default: return r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    }
}

// Every route of a dump that passes keep.
int route_dump(std::vector<plat_route4>* out, const std::function<bool(const plat_route4&)>& keep) {
    // out is cleared before the request, so a failed dump can leave a partial list.
    out->clear();
    nl_writer w(RTM_GETROUTE, NLM_F_DUMP);
    auto* rt = w.body<rtmsg>();
    if (rt) rt->rtm_family = AF_INET;
    return transact(&w, [&](const nlmsghdr* h, const uint8_t* body, size_t n) {
        plat_route4 r;
        // Routes of other families or types, and messages that are not new routes, are skipped.
        if (h->nlmsg_type == RTM_NEWROUTE && parse_route(body, n, &r) && keep(r)) out->push_back(r);
    });
}
}  // namespace

int plat_route_change(plat_route_op op, const plat_route4* route) {
    // Rejected before anything is sent: a prefix past 32, or a type that known_type does not
    // accept.
    if (route->prefix > 32 || !known_type(route->type)) return EINVAL;
    bool add = op != PLAT_ROUTE_DELETE;
    // ADD fails if the route already exists. ADD_FIRST leaves out NLM_F_EXCL, so an existing route
    // with the same key does not make it fail. Any other op that is not DELETE sends no creation
    // flags.
    uint16_t flags = op == PLAT_ROUTE_ADD ? NLM_F_CREATE | NLM_F_EXCL : op == PLAT_ROUTE_ADD_FIRST ? NLM_F_CREATE : 0;
    nl_writer w(add ? RTM_NEWROUTE : RTM_DELROUTE, flags);
    auto* rt = w.body<rtmsg>();
    if (!rt) return EINVAL;
    rt->rtm_family = AF_INET;
    rt->rtm_dst_len = route->prefix;
    // Tables past 255 travel only as an attribute.
    rt->rtm_table = route->table < 256 ? static_cast<uint8_t>(route->table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    rt->rtm_protocol = route->protocol;
    rt->rtm_type = route->type;
    if (add) {
        rt->rtm_scope = scope_of(*route);
        // The onlink flag lets the kernel accept the gateway without a connected route to it on
        // the link.
        if (route->gateway) rt->rtm_flags = RTNH_F_ONLINK;
    } else {
        // On delete, the kernel takes RT_SCOPE_NOWHERE as matching any scope.
        rt->rtm_scope = RT_SCOPE_NOWHERE;
    }
    // RTA_TABLE, RTA_DST and RTA_PRIORITY are always sent, even when the value is 0, so the route
    // is matched exactly by table, destination and metric.
    w.attr_u32(RTA_TABLE, route->table);
    w.attr_u32(RTA_DST, route->dest);
    if (route->gateway) w.attr_u32(RTA_GATEWAY, route->gateway);
    if (route->ifindex) w.attr_u32(RTA_OIF, static_cast<uint32_t>(route->ifindex));
    if (route->source) w.attr_u32(RTA_PREFSRC, route->source);
    w.attr_u32(RTA_PRIORITY, route->metric);
    return transact(&w, [](const nlmsghdr*, const uint8_t*, size_t) {});
}

int plat_route_list(std::vector<plat_route4>* out) { return route_dump(out, main_unicast); }

int plat_route_list_all(std::vector<plat_route4>* out) {
    return route_dump(out, [](const plat_route4&) { return true; });
}

namespace {
// Writes the header and attributes for one rule that looks up a table. If the body does not fit,
// the writer is already marked bad and transact refuses to send it.
void put_rule(nl_writer* w, const plat_rule4& r) {
    auto* h = w->body<fib_rule_hdr>();
    if (!h) return;
    h->family = AF_INET;
    h->dst_len = r.dest_prefix;
    h->src_len = r.source_prefix;
    // Tables past 255 are handled as in plat_route_change: the header holds 0 and FRA_TABLE holds
    // the real number.
    h->table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    h->action = FR_ACT_TO_TBL;
    w->attr_u32(FRA_PRIORITY, r.priority);
    w->attr_u32(FRA_TABLE, r.table);
    if (!r.iif.empty()) w->attr_text(FRA_IIFNAME, r.iif);
    // A negative uid_first means the rule has no uid range.
    if (r.uid_first >= 0) {
        fib_rule_uid_range range{static_cast<uint32_t>(r.uid_first), static_cast<uint32_t>(r.uid_last)};
        w->attr(FRA_UID_RANGE, &range, sizeof range);
    }
    // A prefix of 0 matches every address, so no address attribute is sent for it.
    if (r.dest_prefix) w->attr_u32(FRA_DST, r.dest);
    if (r.source_prefix) w->attr_u32(FRA_SRC, r.source);
    if (r.suppress_prefix >= 0) w->attr_u32(FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(r.suppress_prefix));
    if (r.protocol) w->attr_u8(FRA_PROTOCOL, r.protocol);
    if (r.fwmark) {
        w->attr_u32(FRA_FWMARK, r.fwmark);
        // The full mask makes the rule match only this exact mark.
        w->attr_u32(FRA_FWMASK, 0xffffffffu);
    }
}

// Rules of other families, or with actions other than table lookup, give false. They are not
// listed, because the fields here cannot describe them.
bool parse_rule(const uint8_t* body, size_t n, plat_rule4* out) {
    if (n < NLMSG_ALIGN(sizeof(fib_rule_hdr))) return false;
    fib_rule_hdr h;
    std::memcpy(&h, body, sizeof h);
    if (h.family != AF_INET || h.action != FR_ACT_TO_TBL) return false;
    plat_rule4 r;
    r.table = h.table;
    r.dest_prefix = h.dst_len;
    r.source_prefix = h.src_len;
    attr_reader a{body + NLMSG_ALIGN(sizeof h), n - NLMSG_ALIGN(sizeof h)};
    uint16_t type;
    const uint8_t* v;
    size_t len;
    while (a.next(&type, &v, &len)) {
        if (type == FRA_PRIORITY) r.priority = read_u32(v, len);
        if (type == FRA_TABLE) r.table = read_u32(v, len);
        if (type == FRA_IIFNAME) r.iif = read_text(v, len);
        if (type == FRA_DST) r.dest = read_u32(v, len);
        if (type == FRA_SRC) r.source = read_u32(v, len);
        if (type == FRA_SUPPRESS_PREFIXLEN) r.suppress_prefix = static_cast<int>(read_u32(v, len));
        if (type == FRA_PROTOCOL && len >= 1) r.protocol = v[0];
        if (type == FRA_FWMARK) r.fwmark = read_u32(v, len);
        // The range is read only when the whole two-field record is present.
        if (type == FRA_UID_RANGE && len >= sizeof(fib_rule_uid_range)) {
            fib_rule_uid_range range;
            std::memcpy(&range, v, sizeof range);
            r.uid_first = range.start;
            r.uid_last = range.end;
        }
    }
    // The kernel reports "no suppression" as all ones.
    if (r.suppress_prefix == -1 || r.suppress_prefix > 32) r.suppress_prefix = -1;
    *out = r;
    return true;
}
}  // namespace

int plat_rule_change(bool add, const plat_rule4& rule) {
    // Bad prefixes and interface names too long for the kernel are refused before anything is
    // sent.
    if (rule.dest_prefix > 32 || rule.source_prefix > 32 || rule.iif.size() >= IFNAMSIZ) return EINVAL;
    // Adding with NLM_F_EXCL fails instead of creating a second, identical rule. Deleting matches
    // by the same fields that put_rule writes.
    nl_writer w(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    put_rule(&w, rule);
    return transact(&w, [](const nlmsghdr*, const uint8_t*, size_t) {});
}

// Only rules whose protocol equals the one given are kept. A protocol of 0 lists rules that carry
// no protocol.
int plat_rule_list(uint8_t protocol, std::vector<plat_rule4>* out) {
    out->clear();
    nl_writer w(RTM_GETRULE, NLM_F_DUMP);
    auto* h = w.body<fib_rule_hdr>();
    if (h) h->family = AF_INET;
    return transact(&w, [&](const nlmsghdr* m, const uint8_t* body, size_t n) {
        plat_rule4 r;
        if (m->nlmsg_type == RTM_NEWRULE && parse_rule(body, n, &r) && r.protocol == protocol) out->push_back(r);
    });
}

// Stores the owner as an extra alternative name of the link, which parse_owner_record reads back.
// For example, "tun0" with uid 1000 becomes "tun0.u1000", and PLAT_OWNER_NO_ONE becomes "tun0.n".
int plat_link_record_owner(int index, const char* name, int64_t uid) {
    if (uid < 0 && uid != PLAT_OWNER_NO_ONE) return EINVAL;
    std::string record = std::string(name) + (uid < 0 ? ".n" : ".u" + std::to_string(uid));
    // NLM_F_EXCL makes a second record with the same text fail instead of being added silently.
    nl_writer w(RTM_NEWLINKPROP, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifi = w.body<ifinfomsg>();
    if (!ifi) return EINVAL;
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    // Alternative names must travel inside a nested property list, and its length is filled in by
    // nest_end.
    size_t list = w.nest_begin(IFLA_PROP_LIST);
    w.attr_text(IFLA_ALT_IFNAME, record);
    w.nest_end(list);
    return transact(&w, [](const nlmsghdr*, const uint8_t*, size_t) {});
}

int plat_addr_list_all(std::vector<plat_link_addr4>* out) {
    out->clear();
    nl_writer w(RTM_GETADDR, NLM_F_DUMP);
    auto* ifa = w.body<ifaddrmsg>();
    // The kernel returns only IPv4 addresses, and parse_addr rejects any other family too.
    if (ifa) ifa->ifa_family = AF_INET;
    return transact(&w, [out](const nlmsghdr* h, const uint8_t* body, size_t n) {
        plat_link_addr4 a;
        if (h->nlmsg_type == RTM_NEWADDR && parse_addr(body, n, &a)) out->push_back(a);
    });
}

// Filters the full dump by link index. rc is returned even when it is an error, together with
// whatever matched before the failure.
int plat_addr_list(int index, std::vector<plat_addr4>* out) {
    out->clear();
    std::vector<plat_link_addr4> all;
    int rc = plat_addr_list_all(&all);
    for (const auto& a : all)
        if (a.index == index) out->push_back(a.addr);
    return rc;
}

int plat_addr_change(bool add, int index, const plat_addr4& a, bool no_prefix_route) {
    if (a.prefix > 32 || index <= 0) return EINVAL;
    // Adding with NLM_F_REPLACE updates an existing address of the link instead of failing.
    nl_writer w(add ? RTM_NEWADDR : RTM_DELADDR, add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* ifa = w.body<ifaddrmsg>();
    if (!ifa) return EINVAL;
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = a.prefix;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = static_cast<uint32_t>(index);
    w.attr_u32(IFA_LOCAL, a.addr);
    // Local and address are the same, which sets up an address with no peer.
    w.attr_u32(IFA_ADDRESS, a.addr);
    if (a.prefix < 31) {
        uint32_t host_mask = a.prefix ? ~0u >> a.prefix : ~0u;
        w.attr_u32(IFA_BROADCAST, a.addr | htonl(host_mask));
    }
    // The flag keeps the kernel from adding the subnet route for the address itself.
    if (add && no_prefix_route) w.attr_u32(IFA_FLAGS, IFA_F_NOPREFIXROUTE);
    return transact(&w, [](const nlmsghdr*, const uint8_t*, size_t) {});
}

int plat_net_watch_open(int* fd) {
    // Non-blocking, so plat_net_watch_read can drain everything queued and return when nothing is
    // left.
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s < 0) return errno;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to link, IPv4 address and IPv4 route announcements. IPv6 changes do not arrive.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    // A burst of changes (a hundred routes at once) must fit while nobody reads.
    int size = 1 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int e = errno;
        ::close(s);
        return e;
    }
    *fd = s;
    return 0;
}

namespace {
// One announcement: false when it is none of the kinds watched.
bool parse_change(const nlmsghdr* h, const uint8_t* body, size_t n, plat_net_change* c) {
    // kind and removed are set before parsing, so on a false return c may hold a kind with partly
    // filled fields.
    switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
        c->kind = plat_net_change::LINK;
        c->removed = h->nlmsg_type == RTM_DELLINK;
        return parse_link(h, body, n, &c->link);
    case RTM_NEWADDR:
    case RTM_DELADDR:
        c->kind = plat_net_change::ADDR;
        c->removed = h->nlmsg_type == RTM_DELADDR;
        return parse_addr(body, n, &c->addr);
    case RTM_NEWROUTE:
    case RTM_DELROUTE:
        c->kind = plat_net_change::ROUTE;
        c->removed = h->nlmsg_type == RTM_DELROUTE;
        return parse_route(body, n, &c->route);
    default: return false;
    }
}
}  // namespace

// Calls on_change for each parsed announcement until nothing is left to read, then returns 0. Any
// other receive error is returned, for example ENOBUFS after the kernel dropped announcements
// because the buffer was full.
int plat_net_watch_read(int fd, const std::function<void(const plat_net_change&)>& on_change) {
    // Kept from one read to the next: a read is mostly "nothing new".
    thread_local std::vector<uint8_t> buf(ANSWER_MAX);
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        }
        // Datagrams whose sender port is not the kernel's (0) are skipped as a whole.
        if (from.nl_pid != 0) continue;  // only the kernel announces
        size_t end = static_cast<size_t>(got), pos = 0;
        while (end - pos >= sizeof(nlmsghdr)) {
            nlmsghdr m;
            std::memcpy(&m, buf.data() + pos, sizeof m);
            // A truncated or malformed header ends this datagram, and the loop moves on to the
            // next recv.
            if (m.nlmsg_len < sizeof m || m.nlmsg_len > end - pos) break;
            const uint8_t* body = buf.data() + pos + NLMSG_HDRLEN;
            size_t n = m.nlmsg_len - NLMSG_HDRLEN;
            size_t step = NLMSG_ALIGN(m.nlmsg_len);
            pos = step > end - pos ? end : pos + step;
            plat_net_change c;
            if (parse_change(&m, body, n, &c)) on_change(c);
        }
    }
}

// The netlink port of this thread's request socket, to be passed to plat_net_watch_ignore. Returns
// 0 if the socket cannot be opened. It changes if transact had to replace a socket after a
// time-out.
uint32_t plat_net_request_port() {
    if (!t_nl.open()) return 0;
    sockaddr_nl self{};
    socklen_t len = sizeof self;
    if (::getsockname(t_nl.fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return 0;
    return self.nl_pid;
}

int plat_net_watch_ignore(int fd, const std::vector<uint32_t>& ports) {
    // Each announcement is a message of its own; the filter reads its type
    // and its sender's port from the header, in network order.
    constexpr uint32_t TYPE_OFFSET = offsetof(nlmsghdr, nlmsg_type);
    // The filter loads these header fields at their byte offsets in the datagram.
    constexpr uint32_t PID_OFFSET = offsetof(nlmsghdr, nlmsg_pid);
    constexpr size_t PORTS_MAX = 64;
    // The limit keeps every jump distance within the eight bits a classic BPF jump can hold.
    if (ports.size() > PORTS_MAX) return EINVAL;
    auto net16 = [](uint16_t v) { return static_cast<uint32_t>(htons(v)); };
    std::vector<sock_filter> code;
    // Anything but a route change passes (past the port checks to the accept).
    uint8_t to_accept = static_cast<uint8_t>(ports.size() + 1);
    code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, TYPE_OFFSET));
    // A new-route message skips the delete-route test and goes straight to the port checks.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, net16(RTM_NEWROUTE), 1, 0));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, net16(RTM_DELROUTE), 0, to_accept));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, PID_OFFSET));
    for (size_t i = 0; i < ports.size(); i++) {
        // Jump to the drop at the end when equal.
        uint8_t to_drop = static_cast<uint8_t>(ports.size() - i);
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(ports[i]), to_drop, 0));
    }
    // Accept: the whole message is kept, whatever its length.
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffffffffu));
    // Drop: route changes from a listed port are discarded before they are queued.
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
    // Any earlier filter on the socket is replaced by this one. An empty list drops nothing.
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0 ? 0 : errno;
}

void plat_net_watch_close(int fd) {
    if (fd >= 0) ::close(fd);
}

namespace {
// Writes a setting of a link under /proc/sys/net/<family>/conf/<name>/.
int link_setting(const char* family, const char* name, const char* setting, const char* value) {
    size_t n = std::strlen(name);
    // The name must be nonempty and shorter than IFNAMSIZ, with no '/' and no leading '.', so the
    // path stays inside the link's own directory. A name such as "..", or one containing a '/', is
    // refused.
    if (n == 0 || n >= IFNAMSIZ || std::strchr(name, '/') || name[0] == '.') return EINVAL;
    std::string path = std::string("/proc/sys/net/") + family + "/conf/" + name + "/" + setting;
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    size_t len = std::strlen(value);
    ssize_t w = ::write(fd, value, len);
    // A short write counts as failure (EIO), and a failed write gives its errno.
    int e = w == static_cast<ssize_t>(len) ? 0 : (w < 0 ? errno : EIO);
    ::close(fd);
    return e;
}
}  // namespace

int plat_link_ipv6_off(const char* name) {
    // The trailing newline is written along with the value.
    int e = link_setting("ipv6", name, "disable_ipv6", "1\n");
    // A kernel without IPv6 has nothing to route through the link.
    if (e == ENOENT && ::access("/proc/sys/net/ipv6", F_OK) != 0) return 0;
    return e;
}

// Sets the link's src_valid_mark to 1, so the kernel's source-address validation on this link
// takes packet marks into account.
int plat_link_source_mark(const char* name) { return link_setting("ipv4", name, "src_valid_mark", "1\n"); }

