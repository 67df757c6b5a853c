# Connects to an alias address and prints its own endpoint and what the
# redirect listener answers.
import socket
import sys

c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
print("LOCAL %s:%d" % c.getsockname())
print("GOT", c.makefile().readline().strip())
