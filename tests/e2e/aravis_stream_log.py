#!/usr/bin/env python3
"""Streams from a camera with aravis's default receive path (a packet socket when run as
root) until its standard input closes, and says when each frame came and whether whole.

    aravis_stream_log.py ADDRESS

Prints "frame POPPED STARTED STATUS" as each frame is given to it: POPPED is the wall clock
(time.time()) then, STARTED the wall clock when aravis took the frame's leader, both in
seconds, STATUS aravis's buffer status ("success" for a whole frame). At the end it prints
aravis's counters as "name = value" lines, as arv-camera-test does.
"""

import select
import sys
import time

COUNTERS = ("n_completed_buffers", "n_failures", "n_underruns", "n_missing_frames", "n_missing_packets",
            "n_resend_requests", "n_resent_packets")
BUFFERS = 16
# A loaded machine may starve aravis's receiver, or the camera's sender, for longer than
# aravis waits by default for the rest of a frame (100 ms), and lose more of a frame than
# aravis asks for again (a quarter of it). Waiting longer and asking for all of it, a frame
# fails only when the camera no longer gives what it sent.
FRAME_RETENTION_US = 3000000
PACKET_REQUEST_RATIO = 2.0


def main() -> int:
    import gi
    gi.require_version("Aravis", "0.8")
    from gi.repository import Aravis
    camera = Aravis.Camera.new(sys.argv[1])
    payload = camera.get_payload()
    stream = camera.create_stream(None, None)
    stream.set_property("frame-retention", FRAME_RETENTION_US)
    stream.set_property("packet-request-ratio", PACKET_REQUEST_RATIO)
    for _ in range(BUFFERS):
        stream.push_buffer(Aravis.Buffer.new_allocate(payload))
    camera.start_acquisition()
    try:
        # The test ends the run by closing stdin; the pop's timeout bounds how late it
        # is seen.
        while not select.select([sys.stdin], [], [], 0)[0]:
            buffer = stream.timeout_pop_buffer(100 * 1000)
            if buffer is None:
                continue
            print("frame %.6f %.6f %s" % (time.time(), buffer.get_system_timestamp() / 1e9,
                                          buffer.get_status().value_nick), flush=True)
            stream.push_buffer(buffer)
    finally:
        camera.stop_acquisition()
    for name in COUNTERS:
        print("%s = %d" % (name, stream.get_info_uint64_by_name(name)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
