"""A small RTSP client that takes a stream's RTP over the RTSP connection (interleaved), and
the checks a player's depacketizer relies on, made on the packets themselves: one RTP
timestamp per picture stepping with the frame rate, the marker bit on each picture's last
packet, and access units whose parameter sets come before their first slice.
"""

import re
import socket
import struct
import time
from typing import Dict, List, NamedTuple, Optional, Tuple

H264_SLICE_TYPES = {1, 5}
H264_PARAMETER_SETS = {7, 8}          # SPS, PPS
H265_PARAMETER_SETS = {32, 33, 34}    # VPS, SPS, PPS


class RtspError(Exception):
    pass


class Packet(NamedTuple):
    arrival: float      # monotonic seconds
    marker: bool
    payload_type: int
    sequence: int
    timestamp: int
    payload: bytes


class Reply(NamedTuple):
    status: int
    headers: Dict[str, str]   # names in lower case
    body: bytes


def parse_rtp(data: bytes, arrival: float) -> Packet:
    if len(data) < 12 or data[0] >> 6 != 2:
        raise RtspError("not an RTP packet: %r" % data[:12])
    count = data[0] & 0x0F
    start = 12 + 4 * count
    if data[0] & 0x10:   # header extension
        length = struct.unpack_from("!H", data, start + 2)[0]
        start += 4 + 4 * length
    end = len(data) - (data[-1] if data[0] & 0x20 else 0)
    sequence, timestamp = struct.unpack_from("!HI", data, 2)
    return Packet(arrival, bool(data[1] & 0x80), data[1] & 0x7F, sequence, timestamp, data[start:end])


class RtspClient:
    """One RTSP connection on `sock`, a connected TCP socket (closed with the client)."""

    def __init__(self, sock: socket.socket, url: str, timeout: float = 5.0):
        self.sock = sock
        self.url = url
        self.sock.settimeout(timeout)
        self.cseq = 0
        self.session: Optional[str] = None
        self.buffer = bytearray()
        self.at = 0                          # where the next message starts in it
        self.packets: List[Packet] = []     # channel 0 (RTP) of the stream set up

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fill(self):
        # The bytes taken in are dropped from the front now and then, not with each
        # message: a 4K picture is some 550 packets, which the client must keep up with.
        if self.at > 1 << 20:
            del self.buffer[:self.at]
            self.at = 0
        data = self.sock.recv(1 << 20)
        if not data:
            raise RtspError("the server closed the connection")
        self.buffer += data

    def _next_message(self):
        """An interleaved packet (channel, data) or a reply, whichever comes first."""
        while True:
            at = self.at
            if len(self.buffer) > at and self.buffer[at] == 0x24:   # "$"
                if len(self.buffer) >= at + 4:
                    channel, length = struct.unpack_from("!BH", self.buffer, at + 1)
                    if len(self.buffer) >= at + 4 + length:
                        self.at = at + 4 + length
                        return channel, bytes(self.buffer[at + 4:self.at])
            elif len(self.buffer) > at:
                end = self.buffer.find(b"\r\n\r\n", at)
                if end >= 0:
                    head = self.buffer[at:end].decode("latin-1").split("\r\n")
                    headers = {}
                    for line in head[1:]:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                    length = int(headers.get("content-length", "0"))
                    if len(self.buffer) >= end + 4 + length:
                        body = bytes(self.buffer[end + 4:end + 4 + length])
                        self.at = end + 4 + length
                        match = re.match(r"RTSP/1\.0 (\d{3})", head[0])
                        if match is None:
                            raise RtspError("not an RTSP reply: %r" % head[0])
                        return None, Reply(int(match.group(1)), headers, body)
            self._fill()

    def _keep(self, channel: int, data: bytes):
        if channel == 0:
            self.packets.append(parse_rtp(data, time.monotonic()))

    def request(self, method: str, url: Optional[str] = None, headers: Optional[Dict[str, str]] = None) -> Reply:
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url or self.url), "CSeq: %d" % self.cseq]
        if self.session is not None:
            lines.append("Session: %s" % self.session)
        lines += ["%s: %s" % item for item in (headers or {}).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while True:
            channel, message = self._next_message()
            if channel is None:
                if message.headers.get("cseq") != str(self.cseq):
                    raise RtspError("reply to CSeq %s, not %d" % (message.headers.get("cseq"), self.cseq))
                return message
            self._keep(channel, message)

    def describe(self) -> Reply:
        return self.request("DESCRIBE", headers={"Accept": "application/sdp"})

    def play(self, sdp: str) -> Reply:
        """Sets up the SDP's first media over this connection and plays it."""
        control = media_attribute(sdp, "control") or ""
        url = control if "://" in control else self.url.rstrip("/") + "/" + control
        reply = self.request("SETUP", url, {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
        if reply.status != 200:
            raise RtspError("SETUP answered %d" % reply.status)
        self.session = reply.headers["session"].split(";")[0]
        return self.request("PLAY", headers={"Range": "npt=0.000-"})

    def receive(self, until) -> List[Packet]:
        """The stream's packets, until `until(packet)` holds for one as it comes (those
        that came with the replies first)."""
        for packet in self.packets:
            if until(packet):
                return self.packets
        while True:
            channel, message = self._next_message()
            if channel == 0:
                self._keep(channel, message)
                if until(self.packets[-1]):
                    return self.packets


def media_attribute(sdp: str, name: str) -> Optional[str]:
    """The first media's a=<name> value."""
    media = sdp.split("\nm=", 1)
    if len(media) < 2:
        return None
    match = re.search(r"^a=%s:(.*?)\r?$" % re.escape(name), media[1], re.MULTILINE)
    return match.group(1) if match else None


# -- pictures -----------------------------------------------------------------------------

class Picture(NamedTuple):
    timestamp: int
    packets: List[Packet]


def pictures(packets: List[Packet]) -> List[Picture]:
    """The packets grouped by RTP timestamp, in order; a timestamp that comes back after
    another is a fault (reported by check_packets) and starts a picture of its own."""
    out: List[Picture] = []
    for packet in packets:
        if out and out[-1].timestamp == packet.timestamp:
            out[-1].packets.append(packet)
        else:
            out.append(Picture(packet.timestamp, [packet]))
    return out


class Steps:
    """Follows a stream's picture timestamps as its packets come: how many pictures in a
    row, up to the latest, came exactly `step` ticks after the one before."""

    def __init__(self, step: int):
        self.step = step
        self.last: Optional[int] = None
        self.run = 0
        self.pictures = 0

    def count(self, packet: Packet) -> int:
        """The pictures begun so far, with `packet`."""
        self.feed(packet)
        return self.pictures

    def feed(self, packet: Packet) -> int:
        if packet.timestamp != self.last:
            self.pictures += 1
        if self.last is not None and packet.timestamp != self.last:
            delta = (packet.timestamp - self.last) & 0xFFFFFFFF
            self.run = self.run + 1 if delta == self.step else 0
        self.last = packet.timestamp
        return self.run


def check_packets(packets: List[Packet], step: int) -> List[str]:
    """Faults of a stream's RTP: sequence gaps, a timestamp that goes back, stays or steps
    by less than a frame of `step` ticks (a tick short is the rounding of a frame period of
    whole nanoseconds), a picture's marker bit missing on its last packet or set on another.
    (A step longer than a frame is no fault: a sensor that falls behind on a busy host
    takes its next picture late.)"""
    faults = []
    for before, after in zip(packets, packets[1:]):
        if (after.sequence - before.sequence) & 0xFFFF != 1:
            faults.append("sequence %d follows %d" % (after.sequence, before.sequence))
    shown = pictures(packets)
    # The last picture may be cut by the end of the capture.
    for number, (before, after) in enumerate(zip(shown, shown[1:])):
        delta = (after.timestamp - before.timestamp) & 0xFFFFFFFF
        if delta < step - 1 or delta >= 1 << 31:
            faults.append("picture %d: timestamp %d after %d (a step of %d, a frame is %d)"
                          % (number + 1, after.timestamp, before.timestamp, delta, step))
        marks = [i for i, packet in enumerate(before.packets) if packet.marker]
        if marks != [len(before.packets) - 1]:
            faults.append("picture %d of %d packets: marker bit on packets %s"
                          % (number, len(before.packets), marks))
    return faults


# Per codec: the payload header's size, a unit's type from its first byte, the types of
# an aggregation packet and of a fragmentation unit, and the unit type's mask in the
# fragmentation header that follows the payload header (RFC 6184: STAP-A and FU-A; RFC 7798).
NAL_LAYOUTS = {
    "h264": (1, lambda byte: byte & 0x1F, 24, 28, 0x1F),
    "h265": (2, lambda byte: (byte >> 1) & 0x3F, 48, 49, 0x3F),
}


def nal_units(packets: List[Packet], codec: str) -> List[int]:
    """The NAL unit types of one picture's packets ("h264" or "h265"), or -1 for a
    fragment that does not continue its unit."""
    header, type_of, aggregate, fragmented, fragment_mask = NAL_LAYOUTS[codec]
    types: List[int] = []
    fragment = None
    for packet in packets:
        data = packet.payload
        kind = type_of(data[0])
        if kind == aggregate:
            at = header
            while at + 2 < len(data):
                size = struct.unpack_from("!H", data, at)[0]
                types.append(type_of(data[at + 2]))
                at += 2 + size
        elif kind == fragmented:
            flags = data[header]
            inner = flags & fragment_mask
            if flags & 0x80:
                types.append(inner)
                fragment = inner
            elif fragment != inner:
                types.append(-1)
            if flags & 0x40:
                fragment = None
        else:
            types.append(kind)
    return types


def check_access_units(packets: List[Packet], codec: str) -> Tuple[List[str], int]:
    """Faults of the pictures' access units, and how many of them were key frames: the
    first is one, every picture has slices, the parameter sets come before its first slice
    only, and a key frame carries them."""
    faults = []
    keys = 0
    # A client's stream starts with a whole picture; the last may be cut by the capture's end.
    for number, picture in enumerate(pictures(packets)[:-1]):
        types = nal_units(picture.packets, codec)
        if codec == "h264":
            slices = [i for i, t in enumerate(types) if t in H264_SLICE_TYPES]
            sets = [i for i, t in enumerate(types) if t in H264_PARAMETER_SETS]
            key = 5 in types
        else:
            slices = [i for i, t in enumerate(types) if 0 <= t <= 31]
            sets = [i for i, t in enumerate(types) if t in H265_PARAMETER_SETS]
            key = any(16 <= t <= 23 for t in types)
        if -1 in types:
            faults.append("picture %d: a fragment without its start (%s)" % (number, types))
        if not slices:
            faults.append("picture %d has no slice (%s)" % (number, types))
            continue
        if any(i > slices[0] for i in sets):
            faults.append("picture %d: parameter sets between its slices (%s)" % (number, types))
        if key:
            keys += 1
            if not sets:
                faults.append("key picture %d without parameter sets (%s)" % (number, types))
        elif number == 0:
            faults.append("the stream starts with a picture it cannot decode (%s)" % types)
    return faults, keys


def check_jpeg(packets: List[Packet]) -> List[str]:
    """Faults of RFC 2435 pictures: each picture's fragments are contiguous from offset 0."""
    faults = []
    for number, picture in enumerate(pictures(packets)[:-1]):
        expected = 0
        for packet in picture.packets:
            offset = struct.unpack_from("!I", packet.payload, 0)[0] & 0xFFFFFF
            if offset != expected:
                faults.append("picture %d: fragment at %d where %d was next" % (number, offset, expected))
                break
            header = 8
            if 64 <= packet.payload[4] <= 127:              # restart marker header
                header += 4
            if offset == 0 and packet.payload[5] >= 128:    # quantization tables
                header += 4 + struct.unpack_from("!H", packet.payload, header + 2)[0]
            expected += len(packet.payload) - header
    return faults
