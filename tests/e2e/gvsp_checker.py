#!/usr/bin/env python3
"""Receives raw frames from a camera with aravis and checks their pixels.

    gvsp_checker.py ADDRESS PIXEL_FORMAT FRAMES

The simulated scene is a ramp whose phase is x + 3y (+ 4 per frame) in the luma plane and
x/2 + 2 (y/2) (+ 1 per frame) in the chroma plane, whatever the brightness: one row down is
three pixels (luma) or two chroma pairs (chroma) to the right. A packet placed at the wrong
offset, lost or filled with other bytes breaks that relation where it lands. Prints one
line per bad frame and a summary "checked N frames, M bad"; exits 1 when any is bad or
when fewer than FRAMES whole frames arrived. Frames the host could not complete (its
socket buffer overflowing) are counted apart as "incomplete": the frame counters of
arv-camera-test judge those.
"""

import sys

MONO8 = 0x01080001
YUV420 = 0x820C0001


def rows_follow(plane: bytes, width: int, height: int, shift: int) -> int:
    """The first row that does not continue the ramp of the row above, or -1."""
    for y in range(height - 1):
        above = plane[y * width + shift:(y + 1) * width]
        below = plane[(y + 1) * width:(y + 1) * width + width - shift]
        if above != below:
            return y + 1
    return -1


def flat(plane: bytes, width: int) -> bool:
    return len(set(plane[:min(width, 512)])) < 2


def check(data: bytes, pixel_format: int, width: int, height: int) -> str:
    luma_size = width * height
    expected = luma_size * 3 // 2 if pixel_format == YUV420 else luma_size
    if len(data) != expected:
        return "size %d, expected %d" % (len(data), expected)
    luma = data[:luma_size]
    if flat(luma, width):
        return "flat luma"
    row = rows_follow(luma, width, height, 3)
    if row >= 0:
        return "luma row %d breaks the ramp" % row
    if pixel_format == YUV420:
        chroma = data[luma_size:]
        row = rows_follow(chroma, width, height // 2, 4)
        if row >= 0:
            return "chroma row %d breaks the ramp" % row
    return ""


def main() -> int:
    import gi
    gi.require_version("Aravis", "0.8")
    from gi.repository import Aravis
    address, pixel_format, frames = sys.argv[1], int(sys.argv[2], 0), int(sys.argv[3])
    camera = Aravis.Camera.new(address)
    camera.gv_set_stream_options(Aravis.GvStreamOption.PACKET_SOCKET_DISABLED)
    camera.set_pixel_format(pixel_format)
    payload = camera.get_payload()
    stream = camera.create_stream(None, None)
    # As arv-camera-test -a: a socket buffer the size of a frame.
    stream.set_property("socket-buffer", Aravis.GvStreamSocketBuffer.AUTO)
    for _ in range(16):
        stream.push_buffer(Aravis.Buffer.new_allocate(payload))
    camera.start_acquisition()
    checked = bad = incomplete = 0
    deadline = frames * 10
    try:
        while checked < frames and checked + incomplete < deadline:
            buffer = stream.timeout_pop_buffer(5 * 1000 * 1000)
            if buffer is None:
                print("no frame within 5 s")
                break
            if buffer.get_status() != Aravis.BufferStatus.SUCCESS:
                incomplete += 1
            else:
                problem = check(bytes(buffer.get_data()), pixel_format, buffer.get_image_width(),
                                buffer.get_image_height())
                if problem:
                    print("frame %d: %s" % (buffer.get_frame_id(), problem))
                    bad += 1
                checked += 1
            stream.push_buffer(buffer)
    finally:
        camera.stop_acquisition()
    print("checked %d frames, %d bad, %d incomplete" % (checked, bad, incomplete))
    return 1 if bad or checked < frames else 0


if __name__ == "__main__":
    sys.exit(main())
