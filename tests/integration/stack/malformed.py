# Malformed and hostile frames for the stack on the TAP interface, in
# batches; prints one line per batch, and whether any reset was answered
# with a reset.
import random
import sys
from scapy.all import (ICMP, IP, TCP, UDP, Ether, Raw, conf, fragment, fuzz, get_if_hwaddr, sendp, sniff)

conf.verb = 0
IFACE = sys.argv[1] if len(sys.argv) > 1 else "fltap0"
GW_MAC = "00:5e:c0:00:73:10"
ME = get_if_hwaddr(IFACE)
PC, GW = "10.127.128.130", "10.127.128.129"
random.seed(7)


def eth(p, t=None):
    e = Ether(src=ME, dst=GW_MAC)
    if t is not None:
        e.type = t
    return e / p


def send(frames):
    sendp(frames, iface=IFACE)


batches = {}
batches["short"] = [Ether(src=ME, dst=GW_MAC, type=0x0806) / Raw(b"\x00\x01" * 5),
                    Ether(src=ME, dst=GW_MAC, type=0x0800) / Raw(b"\x45\x00")] + \
                   [Raw(bytes(range(n))) for n in (1, 7, 13)]
batches["bad_ihl"] = [eth(IP(src=PC, dst=GW, ihl=3) / ICMP()), eth(IP(src=PC, dst=GW, ihl=15) / ICMP()),
                      eth(IP(src=PC, dst=GW, len=10) / ICMP()), eth(IP(src=PC, dst=GW, len=4000) / ICMP()),
                      eth(IP(src=PC, dst=GW, version=6) / ICMP())]
batches["bad_sums"] = [eth(IP(src=PC, dst=GW, chksum=0x1234) / ICMP()),
                       eth(IP(src=PC, dst=GW) / ICMP(chksum=0x1234)),
                       eth(IP(src=PC, dst=GW) / TCP(dport=80, flags="S", chksum=0x1234)),
                       eth(IP(src=PC, dst=GW) / UDP(dport=5000, chksum=0x1234) / Raw(b"x"))]
echo = IP(src=PC, dst=GW, id=4242) / ICMP(id=9, seq=1) / Raw(b"F" * 3000)
frags = fragment(echo, fragsize=800)
overlap = IP(src=PC, dst=GW, id=4242, flags="MF", frag=50) / Raw(b"O" * 400)
batches["fragments"] = [eth(f) for f in reversed(frags)] + [eth(overlap)] + \
                       [eth(IP(src=PC, dst=GW, id=77, flags="MF", frag=8190) / Raw(b"z" * 16)),
                        eth(IP(src=PC, dst=GW, id=78, flags="MF") / Raw(b"z" * 13))]
batches["dhcp10"] = [eth(IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67) / Raw(b"\x01" * 10))]
batches["tcp_options"] = [eth(IP(src=PC, dst=GW) / TCP(sport=40000 + i, dport=80, flags="S", options=o))
                          for i, o in enumerate([[("MSS", 0)], [("WScale", 14)], [("NOP", None)] * 10,
                                                 [("SAckOK", b"")], [("Timestamp", (1, 0))]])] + \
                         [eth(IP(src=PC, dst=GW) / TCP(sport=41000, dport=80, flags="S", dataofs=15)),
                          eth(IP(src=PC, dst=GW) / TCP(sport=41001, dport=80, flags="S") / Raw(b"\x02\x40" * 8))]
batches["fuzz"] = [eth(fuzz(IP(src=PC, dst=GW) / TCP())) for _ in range(100)] + \
                  [eth(fuzz(IP(src=PC, dst=GW) / UDP())) for _ in range(100)] + \
                  [eth(fuzz(IP(src=PC, dst=GW) / ICMP())) for _ in range(100)]

for name, frames in batches.items():
    send(frames)
    print("BATCH", name, len(frames))
    sys.stdout.flush()

# A reset to a connection that does not exist must get no answer.
rst = eth(IP(src=PC, dst=GW) / TCP(sport=45000, dport=80, flags="R", seq=5))
rst_ack = eth(IP(src=PC, dst=GW) / TCP(sport=45001, dport=80, flags="RA", seq=5, ack=9))
answers = sniff(iface=IFACE, timeout=1.5, started_callback=lambda: send([rst, rst_ack]),
                lfilter=lambda p: TCP in p and p[TCP].dport in (45000, 45001) and p[IP].src == GW)
print("RST_ANSWERS", len(answers))
