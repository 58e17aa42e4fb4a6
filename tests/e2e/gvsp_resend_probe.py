#!/usr/bin/env python3
"""Receives raw frames from a camera with aravis for a while and prints aravis's counts.

    gvsp_resend_probe.py ADDRESS PACKET_SIZE SOCKET_BUFFER SECONDS

SOCKET_BUFFER is the receive buffer of aravis's stream socket in bytes; 0 keeps the
kernel's default. Prints one line "completed C failures F missing_frames M
resend_requests R resent_packets S ratio_reached T error_packets E" at the end.
"""

import sys
import time

COUNTERS = ("n_completed_buffers", "n_failures", "n_missing_frames", "n_resend_requests",
            "n_resent_packets", "n_resend_ratio_reached", "n_error_packets")


def main() -> int:
    import gi
    gi.require_version("Aravis", "0.8")
    from gi.repository import Aravis
    address, packet_size, socket_buffer, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    camera = Aravis.Camera.new(address)
    camera.gv_set_stream_options(Aravis.GvStreamOption.PACKET_SOCKET_DISABLED)
    camera.gv_set_packet_size(packet_size)
    camera.set_pixel_format(0x01080001)
    payload = camera.get_payload()
    stream = camera.create_stream(None, None)
    if socket_buffer > 0:
        stream.set_property("socket-buffer", Aravis.GvStreamSocketBuffer.FIXED)
        stream.set_property("socket-buffer-size", socket_buffer)
    for _ in range(16):
        stream.push_buffer(Aravis.Buffer.new_allocate(payload))
    camera.start_acquisition()
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            buffer = stream.timeout_pop_buffer(1000 * 1000)
            if buffer is not None:
                stream.push_buffer(buffer)
    finally:
        camera.stop_acquisition()
    found = {name: stream.get_info_uint64_by_name(name) for name in COUNTERS}
    print("packet size %d, socket buffer %d: completed %d failures %d missing_frames %d "
          "resend_requests %d resent_packets %d ratio_reached %d error_packets %d" % ((packet_size, socket_buffer) + tuple(found[n] for n in COUNTERS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
