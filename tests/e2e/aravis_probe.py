#!/usr/bin/env python3
"""Drives a camera through aravis as a machine-vision program would, and reports what the
frames show.

    aravis_probe.py ADDRESS PLAN

PLAN is a JSON list of steps, run in order on one camera connection:

    ["set", FEATURE, VALUE]      set a feature (enumerations by entry name)
    ["execute", FEATURE]         run a command feature (TriggerSoftware)
    ["get", FEATURE]             report a feature's value (enumerations by entry name)
    ["start"] / ["stop"]         start or stop the acquisition
    ["sleep", SECONDS]           wait, giving back every frame that arrives meanwhile
    ["write", PATH, TEXT]        replace a file (the simulated scene's light, say) mid-stream
    ["measure", FRAMES]          drop what is queued, then the mean luma (and for 4:2:0 the
                                 mean Cb and Cr) over the next FRAMES whole frames
    ["count", SECONDS]           how many frames arrive within SECONDS (and how many whole)
    ["watch", TARGET, BAND, SECONDS]
                                 the mean luma of every whole frame from now on, until one
                                 lies more than BAND from TARGET or SECONDS have passed

Prints one JSON object per measuring or reading step ({"step": index, ...}) and exits 1 when a step
could not be done (no frame within 5 s in "measure").
"""

import json
import sys
import time

YUV420 = 0x820C0001


def plane_means(data: bytes, width: int, height: int, pixel_format: int) -> dict:
    luma_size = width * height
    means = {"luma": sum(data[:luma_size]) / luma_size}
    if pixel_format == YUV420 and len(data) >= luma_size * 3 // 2:
        chroma = data[luma_size:luma_size * 3 // 2]
        pairs = len(chroma) // 2
        means["cb"] = sum(chroma[0::2]) / pairs
        means["cr"] = sum(chroma[1::2]) / pairs
    return means


class Probe:
    def __init__(self, address: str):
        import gi
        gi.require_version("Aravis", "0.8")
        from gi.repository import Aravis
        self.aravis = Aravis
        self.camera = Aravis.Camera.new(address)
        self.camera.gv_set_stream_options(Aravis.GvStreamOption.PACKET_SOCKET_DISABLED)
        self.device = self.camera.get_device()
        self.stream = None
        self.failed = False

    def set(self, name, value):
        if isinstance(value, str):
            self.device.set_string_feature_value(name, value)
        elif isinstance(value, float):
            self.device.set_float_feature_value(name, value)
        else:
            self.device.set_integer_feature_value(name, int(value))

    def execute(self, name):
        self.device.execute_command(name)

    def get(self, name) -> dict:
        """A feature's value in its own type: enumerations by entry name."""
        node = self.device.get_feature(name)
        if isinstance(node, self.aravis.GcEnumeration):
            value = self.device.get_string_feature_value(name)
        elif isinstance(node, self.aravis.GcFloat):
            value = self.device.get_float_feature_value(name)
        else:
            value = self.device.get_integer_feature_value(name)
        return {"feature": name, "value": value}

    def start(self):
        payload = self.camera.get_payload()
        self.stream = self.camera.create_stream(None, None)
        self.stream.set_property("socket-buffer", self.aravis.GvStreamSocketBuffer.AUTO)
        for _ in range(16):
            self.stream.push_buffer(self.aravis.Buffer.new_allocate(payload))
        self.camera.start_acquisition()

    def stop(self):
        if self.stream is not None:
            self.camera.stop_acquisition()
            self.stream = None

    def _pop(self, timeout_s: float):
        """The next whole frame within the timeout, or None; failed frames are given back."""
        deadline = time.monotonic() + timeout_s
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            buffer = self.stream.timeout_pop_buffer(max(1, int(left * 1e6)))
            if buffer is None:
                return None
            if buffer.get_status() == self.aravis.BufferStatus.SUCCESS:
                return buffer
            self.stream.push_buffer(buffer)

    def write(self, path: str, text: str):
        with open(path, "w") as f:
            f.write(text)

    def sleep(self, seconds: float):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            buffer = self._pop(deadline - time.monotonic())
            if buffer is not None:
                self.stream.push_buffer(buffer)

    def measure(self, frames: int) -> dict:
        self.sleep(0.05)
        totals = {}
        for _ in range(frames):
            buffer = self._pop(5.0)
            if buffer is None:
                self.failed = True
                return {"error": "no frame within 5 s"}
            means = plane_means(bytes(buffer.get_data()), buffer.get_image_width(),
                                buffer.get_image_height(), buffer.get_image_pixel_format())
            self.stream.push_buffer(buffer)
            for key, value in means.items():
                totals[key] = totals.get(key, 0.0) + value / frames
        return totals

    def watch(self, target: float, band: float, seconds: float) -> dict:
        """Every frame is looked at, none dropped: a change that shows in a few frames only
        is not missed, however late the frames come. Every 16th pixel makes the mean,
        which keeps a busy host up with the stream."""
        lumas = []
        deadline = time.monotonic() + seconds
        while not lumas or abs(lumas[-1] - target) <= band:
            buffer = self._pop(deadline - time.monotonic())
            if buffer is None:
                break
            pixels = bytes(buffer.get_data())[:buffer.get_image_width() * buffer.get_image_height():16]
            self.stream.push_buffer(buffer)
            lumas.append(sum(pixels) / max(1, len(pixels)))
        return {"lumas": lumas}

    def count(self, seconds: float) -> dict:
        """Frames the camera sent within the window: whole ones, and those the host's socket
        buffer left incomplete (aravis still sees their leader or trailer)."""
        received = whole = 0
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            buffer = self.stream.timeout_pop_buffer(max(1, int(left * 1e6)))
            if buffer is None:
                break
            received += 1
            whole += buffer.get_status() == self.aravis.BufferStatus.SUCCESS
            self.stream.push_buffer(buffer)
        return {"frames": received, "whole": whole}


def main() -> int:
    probe = Probe(sys.argv[1])
    try:
        for index, step in enumerate(json.loads(sys.argv[2])):
            kind, args = step[0], step[1:]
            result = getattr(probe, kind)(*args)
            if result is not None:
                result["step"] = index
                print(json.dumps(result), flush=True)
    finally:
        probe.stop()
    return 1 if probe.failed else 0


if __name__ == "__main__":
    sys.exit(main())
