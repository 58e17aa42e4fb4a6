"""A FastCGI client that keeps its connection open between requests, as nginx does with
`fastcgi_keep_conn on`. Run inside the camera's network namespace:

    python3 fastcgi_client.py PORT

connects twice to quilbanod's FastCGI port and prints, as one JSON line, the status lines
of requests sent over both connections in turn while the other one stays open and idle,
how long each took, and whether a connection opened without the keep flag was closed
after its answer; then, once one kept connection is closed, a request on the other and one
whose connection shuts its sending side right after it.

    python3 fastcgi_client.py PORT refused

sends, over one kept connection, requests the daemon cannot take (each followed by one it
can) and prints, as one JSON line, each answer's status lines (one per answer the daemon
sent) or the error that ended the connection.
"""

import json
import socket
import struct
import sys
import time

from onvif_camera import envelope

BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
RESPONDER, KEEP_CONN = 1, 1


def record(kind: int, content: bytes, request_id: int = 1) -> bytes:
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content


def stdin_records(payload: bytes) -> bytes:
    """The body in records of at most 65535 bytes, as nginx sends a large one."""
    return b"".join(record(STDIN, payload[at:at + 32768]) for at in range(0, len(payload), 32768))


def pair(name: str, value: str) -> bytes:
    n, v = name.encode(), value.encode()
    return bytes([len(n)]) + (bytes([len(v)]) if len(v) < 128 else struct.pack(">I", len(v) | 0x80000000)) + n + v


class Connection:

    def __init__(self, port: int, keep: bool = True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.keep = keep

    def request(self, body: str, then_shut: bool = False) -> str:
        """The answer's first line (its CGI status); with then_shut the connection's sending side
        is shut once the request is out."""
        return self.exchange(envelope(body).encode(), then_shut).split(b"\r\n", 1)[0].decode()

    def exchange(self, payload: bytes, then_shut: bool = False) -> bytes:
        """Everything the daemon wrote for one request, up to its end record."""
        params = (pair("REQUEST_METHOD", "POST") + pair("CONTENT_TYPE", "application/soap+xml") +
                  pair("CONTENT_LENGTH", str(len(payload))) + pair("SCRIPT_NAME", "/onvif/device_service"))
        self.sock.sendall(record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER, KEEP_CONN if self.keep else 0)) +
                          record(PARAMS, params) + record(PARAMS, b"") + stdin_records(payload) + record(STDIN, b""))
        if then_shut:
            self.sock.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            kind, length, padding = self.read_record_header()
            content = self.read_exactly(length + padding)[:length]
            if kind == STDOUT:
                out += content
            elif kind == END_REQUEST:
                return out

    def read_record_header(self):
        _, kind, _, length, padding = struct.unpack(">BBHHBx", self.read_exactly(8))
        return kind, length, padding

    def read_exactly(self, count: int) -> bytes:
        data = b""
        while len(data) < count:
            piece = self.sock.recv(count - len(data))
            if not piece:
                raise EOFError("connection closed after %d of %d bytes" % (len(data), count))
            data += piece
        return data

    def closed_by_peer(self, wait: float) -> bool:
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False


def timed(connection: Connection, body: str, then_shut: bool = False):
    start = time.monotonic()
    status = connection.request(body, then_shut)
    return status, time.monotonic() - start


def status_lines(answer: bytes):
    return [line.decode() for line in answer.split(b"\r\n") if line.startswith(b"Status: ")]


def refused():
    """Requests the daemon cannot take, each followed by one it can, on one kept connection."""
    port = int(sys.argv[1])
    connection = Connection(port)
    good = envelope("<tds:GetSystemDateAndTime/>").encode()
    payloads = {"empty": b"",
                "not an envelope": b'<GetScopes xmlns="http://www.onvif.org/ver10/device/wsdl"/>',
                "no XML": b"hello " * 100,
                "too large, unread": envelope("<tds:GetScopes/>" + "<x/>" * 40000).encode()}
    answers = {}
    for name, payload in payloads.items():
        try:
            answers[name] = [status_lines(connection.exchange(p)) for p in (payload, good)]
        except (OSError, EOFError) as error:
            answers[name] = repr(error)
            connection = Connection(port)
    print(json.dumps(answers))


def main():
    if sys.argv[2:] == ["refused"]:
        refused()
        return
    port = int(sys.argv[1])
    body = "<tds:GetSystemDateAndTime/>"
    first, second = Connection(port), Connection(port)
    answers = [timed(first, body), timed(second, body), timed(first, body), timed(second, body)]
    once = Connection(port, keep=False)
    answers.append(timed(once, body))
    # The web server closes a kept connection: the others are served on. A request whose
    # connection shuts its sending side right after it is still answered.
    second.sock.close()
    answers.append(timed(first, body))
    answers.append(timed(Connection(port), body, then_shut=True))
    print(json.dumps({"answers": answers, "unkept_closed": once.closed_by_peer(2),
                      "kept_open": not first.closed_by_peer(0.5)}))


if __name__ == "__main__":
    main()
