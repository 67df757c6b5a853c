# DHCP exchanges that the ordinary clients do not make: a REQUEST for another
# address, a second adapter MAC, a RELEASE. One line per step on stdout.
import sys
from scapy.all import BOOTP, DHCP, IP, UDP, Ether, conf, get_if_hwaddr, mac2str, sendp, srp1

conf.verb = 0
conf.checkIPaddr = False
IFACE = sys.argv[1] if len(sys.argv) > 1 else "fltap0"
MAC1 = get_if_hwaddr(IFACE)
MAC2 = "02:00:00:00:00:42"


def dhcp(mac, msgtype, xid, requested=None, ciaddr="0.0.0.0"):
    opts = [("message-type", msgtype)]
    if requested:
        opts.append(("requested_addr", requested))
    opts.append("end")
    return (Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") / IP(src="0.0.0.0", dst="255.255.255.255")
            / UDP(sport=68, dport=67) / BOOTP(chaddr=mac2str(mac), xid=xid, ciaddr=ciaddr) / DHCP(options=opts))


def describe(reply):
    if reply is None or UDP not in reply:
        return "none"
    raw = bytes(reply[UDP].payload)
    codes, kind, p = [], 0, 240
    while p < len(raw) and raw[p] != 255:
        if raw[p] == 0:
            p += 1
            continue
        codes.append(str(raw[p]))
        if raw[p] == 53:
            kind = raw[p + 2]
        p += 2 + raw[p + 1]
    return "type=%d options=%s yiaddr=%s" % (kind, ",".join(codes), reply[BOOTP].yiaddr)


def ask(pkt):
    return srp1(pkt, iface=IFACE, timeout=2)


print("OFFER1", describe(ask(dhcp(MAC1, "discover", 1))))
print("NAK", describe(ask(dhcp(MAC1, "request", 2, requested="10.127.128.131"))))
print("ACK", describe(ask(dhcp(MAC1, "request", 3, requested="10.127.128.130"))))
print("SECOND", describe(ask(dhcp(MAC2, "discover", 4))))
sendp(dhcp(MAC1, "release", 5, ciaddr="10.127.128.130"), iface=IFACE)
print("SECOND_AFTER_RELEASE", describe(ask(dhcp(MAC2, "discover", 6))))
sys.stdout.flush()
