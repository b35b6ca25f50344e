#!/usr/bin/env python3
"""uisvr in Python's standard library: a name typed letter by letter, printed."""
import os
import socket
import sys


def frame(code, payload=""):
    """One command: its code, the payload's length in four digits, the payload.

    The display draws code page 437: "Müller" goes as b"M\\x81ller"."""
    data = payload.encode("cp437")
    if len(data) > 9999:
        raise ValueError("a payload holds at most 9999 bytes")
    return code.encode("latin-1") + b"%04d" % len(data) + data


class Connection:
    def __init__(self, path=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path or os.environ.get("UISVR_SOCKET") or "/tmp/uisvr.0")
        self.pending = b""

    def send(self, code, payload=""):
        self.sock.sendall(frame(code, payload))

    def packets(self):
        """Yields (type, payload) as packets arrive, until the server closes."""
        while True:
            while len(self.pending) >= 5:
                digits = self.pending[1:5]
                if not digits.isdigit():
                    raise ValueError("out of step with the server")
                end = 5 + int(digits)
                if len(self.pending) < end:
                    break
                kind, payload = self.pending[:1], self.pending[5:end]
                self.pending = self.pending[end:]
                yield kind.decode("latin-1"), payload.decode("cp437")
            data = self.sock.recv(4096)
            if not data:
                return
            self.pending += data


def main():  # python3 uiclient.py [SOCKET]
    ui = Connection(sys.argv[1] if len(sys.argv) > 1 else None)
    # A new prompt starts with digits: the method follows the prompt.
    ui.send("i", "disp\n<MYour name\n<i1\n<S\n\nnotify\n<S2-9: letters  OK: done\n")
    ui.send("S", "ALPHABET")
    for kind, payload in ui.packets():
        if kind == "I":  # the text typed, sent with OK
            print("name", payload)
            return 0
        if kind == "K" and payload == "B":  # Back
            return 1
    print("uiclient.py: the server went away", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
