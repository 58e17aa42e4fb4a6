#!/usr/bin/env python3
"""Checks a capture of a camera's GVSP stream the way the wire must look to any host.

    gvsp_wire.py CAPTURE.pcap STREAM_PORT DATAGRAM_SIZE [OFFSET_X OFFSET_Y]

CAPTURE is a classic pcap as dumpcap took it (dumpcap -P) holding the datagrams the camera
sent from STREAM_PORT, each captured packet a datagram on the wire. Checked:
- no datagram is longer than DATAGRAM_SIZE (the camera's largest, its packet size less
  28), as none is on a real link;
and for the blocks whose leader is in the capture:
- a packet sent again carries its first copy's bytes, with the resend flag added;
- first copies carry no flag but the leader's previous-block-dropped one;
- every packet is marked extended-id (the camera's GVSP configuration says 64-bit ids);
- blocks come with consecutive ids, and a block's first copies are leader 0, payload
  1..N and trailer N+1;
- error packets are bare 20-byte headers of the payload format;
- image leaders carry OFFSET_X and OFFSET_Y when given.
Prints one line per fault (at most a few of each kind) and a summary line
"blocks B packets P resent R errors E faults F"; exits 1 when F > 0.
"""

import struct
import sys
from collections import defaultdict

FLAG_RESEND = 0x0001
FLAG_PREVIOUS_DROPPED = 0x0002
LEADER, TRAILER, PAYLOAD = 0x81, 0x82, 0x83
STATUS_REMOVED = 0x8012


def datagrams(path: str, source_port: int):
    """The UDP payloads sent from `source_port` in a pcap, in capture order, as captured."""
    with open(path, "rb") as capture:
        data = capture.read()
    magic = struct.unpack_from("<I", data)[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack_from(order + "I", data, 20)[0]
    link_header = {1: 14, 0: 4, 113: 16}.get(link, 14)
    at = 24
    while at + 16 <= len(data):
        captured = struct.unpack_from(order + "I", data, at + 8)[0]
        frame = data[at + 16:at + 16 + captured]
        at += 16 + captured
        ip = frame[link_header:]
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        udp = ip[(ip[0] & 0xF) * 4:]
        if struct.unpack_from(">H", udp)[0] == source_port:
            yield bytes(udp[8:struct.unpack_from(">H", udp, 4)[0]]) if len(udp) >= 8 else b""


def check(packets, offsets=None, largest=None):
    """(summary counts, fault lines) of the GVSP datagrams `packets`, none of which may be
    longer than `largest` bytes when that is given."""
    faults = defaultdict(list)
    first = {}                 # (block, packet) -> first copy
    blocks = {}                # block -> ids of its first copies
    order = []                 # blocks in the order their first packet came
    resent = errors = 0
    for packet in packets:
        if largest is not None and len(packet) > largest:
            faults["longer than a datagram"].append("%d bytes" % len(packet))
            continue
        if len(packet) < 20:
            faults["short"].append("a %d-byte datagram" % len(packet))
            continue
        status, flags, fmt = struct.unpack_from(">HHB", packet)
        block, packet_id = struct.unpack_from(">QI", packet, 8)
        if fmt & 0x80 == 0:
            faults["extended id"].append("block %d packet %d format 0x%02x" % (block, packet_id, fmt))
            continue
        if status != 0:
            errors += 1
            if status != STATUS_REMOVED or len(packet) != 20 or fmt != PAYLOAD:
                faults["error packet"].append("block %d packet %d: status 0x%04x format 0x%02x, %d bytes" % (
                    block, packet_id, status, fmt, len(packet)))
            continue
        key = (block, packet_id)
        if flags & FLAG_RESEND:
            resent += 1
            original = first.get(key)
            if original is None:
                continue   # its first copy came before the capture started
            expected = bytearray(original)
            struct.pack_into(">H", expected, 2, struct.unpack_from(">H", original, 2)[0] | FLAG_RESEND)
            if bytes(expected) != packet:
                faults["resent copy"].append("block %d packet %d differs from its first copy" % key)
            continue
        if key in first:
            faults["repeated first copy"].append("block %d packet %d sent twice unflagged" % key)
            continue
        allowed = FLAG_PREVIOUS_DROPPED if fmt == LEADER else 0
        if flags & ~allowed:
            faults["flags"].append("block %d packet %d flags 0x%04x" % (block, packet_id, flags))
        first[key] = packet
        if block not in blocks:
            blocks[block] = {}
            order.append(block)
        blocks[block][packet_id] = fmt
        if fmt == LEADER and offsets is not None and struct.unpack_from(">H", packet, 22)[0] == 0x0001:
            found = struct.unpack_from(">II", packet, 44)
            if found != tuple(offsets):
                faults["offsets"].append("block %d leader offsets %r, expected %r" % ((block, found, tuple(offsets))))
    # Only blocks seen from their leader on, and not the last (it may be cut by the end).
    whole = [b for b in order[:-1] if 0 in blocks[b]]
    for previous, block in zip(whole, whole[1:]):
        if block != previous + 1:
            faults["block ids"].append("block %d after %d" % (block, previous))
    for block in whole:
        ids = blocks[block]
        trailer = [i for i, fmt in ids.items() if fmt == TRAILER]
        payload = sorted(i for i, fmt in ids.items() if fmt == PAYLOAD)
        if ids.get(0) != LEADER or len(trailer) != 1 or payload != list(range(1, trailer[0])):
            faults["packet ids"].append("block %d: leader %s, payload %s..%s (%d), trailer %s" % (
                block, ids.get(0), payload[:1], payload[-1:], len(payload), trailer))
    lines = []
    for kind, found in faults.items():
        lines += ["%s: %s" % (kind, line) for line in found[:5]]
        if len(found) > 5:
            lines.append("%s: %d more" % (kind, len(found) - 5))
    summary = {"blocks": len(whole), "packets": len(first), "resent": resent, "errors": errors,
               "faults": sum(len(found) for found in faults.values())}
    return summary, lines


def main() -> int:
    path, port, largest = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    offsets = (int(sys.argv[4]), int(sys.argv[5])) if len(sys.argv) > 5 else None
    packets = list(datagrams(path, port))
    summary, lines = check(packets, offsets, largest)
    for line in lines:
        print(line)
    print(" ".join("%s %d" % item for item in summary.items()))
    return 1 if summary["faults"] else 0


if __name__ == "__main__":
    sys.exit(main())
