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

import bisect
import struct
import sys
from collections import defaultdict

FLAG_RESEND = 0x0001
FLAG_PREVIOUS_DROPPED = 0x0002
LEADER, TRAILER, PAYLOAD = 0x81, 0x82, 0x83
STATUS_REMOVED = 0x8012
PACKETRESEND = 0x0040


def records(path: str):
    """(time in seconds, source port, destination port, UDP payload) of each UDP datagram
    in a pcap, in capture order, as captured."""
    with open(path, "rb") as capture:
        data = capture.read()
    magic = struct.unpack_from("<I", data)[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    fraction = 1e-9 if magic in (0xA1B23C4D, 0x4D3CB2A1) else 1e-6
    link = struct.unpack_from(order + "I", data, 20)[0]
    link_header = {1: 14, 0: 4, 113: 16}.get(link, 14)
    at = 24
    while at + 16 <= len(data):
        seconds, part, captured = struct.unpack_from(order + "III", data, at)
        frame = data[at + 16:at + 16 + captured]
        at += 16 + captured
        ip = frame[link_header:]
        if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != 17:
            continue
        udp = ip[(ip[0] & 0xF) * 4:]
        if len(udp) < 8:
            continue
        source, destination, length = struct.unpack_from(">HHH", udp)
        yield seconds + part * fraction, source, destination, bytes(udp[8:length])


def datagrams(path: str, source_port: int):
    """The UDP payloads sent from `source_port` in a pcap, in capture order, as captured."""
    return (payload for _, source, _, payload in records(path) if source == source_port)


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


def resend_answers(capture, stream_port: int, gvcp_port: int, keep_s: float, keep_blocks: int,
                   settle_blocks: int):
    """(summary counts, fault lines) of how a camera answered the packet resend requests of
    `capture`, records as records() gives them of a capture that holds at least the
    requests, the camera's resent and error packets and its trailers' first copies.
    A requested packet is answered by its copy flagged resent after the request, or by an
    error packet for its block (the camera tells of a gone block once, whenever asked).
    An error is a fault while the camera's store still keeps the block: less than
    `keep_s` after the block's trailer and with fewer than `keep_blocks` newer trailers
    sent. The summary counts the unanswered requests and those errors. A request is only judged once `settle_blocks` newer trailers followed it: the
    stream may end before its turn."""
    requests, errors, resent = [], {}, defaultdict(list)
    trailer_times, trailers = [], {}   # first copies: times in order; block -> (time, id, index)
    for time, source, destination, packet in capture:
        if destination == gvcp_port and len(packet) >= 20 and packet[0] == 0x42 and \
                struct.unpack_from(">H", packet, 2)[0] == PACKETRESEND:
            first, last = struct.unpack_from(">II", packet, 12)
            if packet[1] & 0x10 and len(packet) >= 28:
                block = struct.unpack_from(">Q", packet, 20)[0]
            else:
                block, first, last = struct.unpack_from(">H", packet, 10)[0], first & 0xFFFFFF, last & 0xFFFFFF
            requests.append((time, block, first, last))
        elif source == stream_port and len(packet) >= 20 and packet[4] & 0x80:
            status, flags, fmt = struct.unpack_from(">HHB", packet)
            block, packet_id = struct.unpack_from(">QI", packet, 8)
            if status != 0:
                errors.setdefault(block, time)
            elif flags & FLAG_RESEND:
                resent[(block, packet_id)].append(time)
            elif fmt == TRAILER and block not in trailers:
                trailers[block] = (time, packet_id, len(trailer_times))
                trailer_times.append(time)
    faults = defaultdict(list)
    judged = unjudged = asked = 0
    for time, block, first, last in requests:
        if len(trailer_times) - bisect.bisect_right(trailer_times, time) < settle_blocks or block not in trailers:
            unjudged += 1
            continue
        judged += 1
        ids = range(first, min(last, trailers[block][1]) + 1)
        asked += len(ids)
        if block in errors:
            continue
        missing = [k for k in ids if not any(t > time for t in resent.get((block, k), ()))]
        if missing:
            faults["unanswered"].append("block %d packets %d..%d asked at %.6f: %d not sent again (%s)" % (
                block, first, last, time, len(missing), missing[:4]))
    for block, time in errors.items():
        if block not in trailers:
            continue
        sent_at, _, index = trailers[block]
        newer = bisect.bisect_right(trailer_times, time) - index - 1
        if time - sent_at < keep_s and newer < keep_blocks:
            faults["gone while kept"].append("block %d told gone %.1f ms after its trailer, %d newer blocks" % (
                block, 1000 * (time - sent_at), max(0, newer)))
    lines = []
    for kind, found in faults.items():
        lines += ["%s: %s" % (kind, line) for line in found[:5]]
        if len(found) > 5:
            lines.append("%s: %d more" % (kind, len(found) - 5))
    summary = {"requests": len(requests), "judged": judged, "unjudged": unjudged, "asked_packets": asked,
               "resent_on_wire": sum(len(times) for times in resent.values()), "errors": len(errors),
               "blocks": len(trailer_times), "unanswered": len(faults["unanswered"]),
               "gone_while_kept": len(faults["gone while kept"])}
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
