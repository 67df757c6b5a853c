# Datagrams to a registered range come back from the harness's echo; one to
# a port outside every range hears "unreachable".
import socket

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
for i in range(3):
    s.sendto(b"datagram %d" % i, ("10.127.128.141", 5000))
    data, addr = s.recvfrom(2000)
    print("ECHO", data.decode(), "%s:%d" % addr)
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.settimeout(3)
# Host unreachable is reported to a UDP socket only when it asks for errors.
c.setsockopt(socket.IPPROTO_IP, 11, 1)  # IP_RECVERR
c.connect(("10.127.128.141", 6000))
c.send(b"x")
try:
    c.recv(100)
    print("UNREACH none")
except socket.timeout:
    print("UNREACH timeout")
except OSError as e:
    print("UNREACH", e.errno)
