#!/usr/bin/env python3
"""An outside mailslot peer for the tests.

send <socket path> <count> <text>
    Sends count datagrams: the text (backslash escapes such as \\x1b are
    understood, "{i}" becomes the message's number from 0) and a zero byte.
"""
import socket
import sys


def send(path, count, text):
    raw = text.encode("latin-1").decode("unicode_escape").encode("latin-1")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.settimeout(30)
        s.connect(path)
        for i in range(count):
            s.send(raw.replace(b"{i}", str(i).encode()) + b"\0")
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "send":
        return send(argv[2], int(argv[3]), argv[4])
    sys.stderr.write(__doc__)
    return 64


if __name__ == "__main__":
    sys.exit(main(sys.argv))
