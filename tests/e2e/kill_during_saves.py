"""kill -9 of the daemon while it saves: every file it was replacing is the old one or a
new one, whole, and the daemon starts again on what is left.

A client thread drives the saves over the pipe in a seeded random order: the external
lens's startup preset (a register whose write saves a file), the persistent IP address
(a bootstrap save) and user set 1 (REG_USER_SET_SAVE) with one marker value at each end of
the register image, so that a file whose start and end come from different saves shows.
The daemon is killed at a seeded random moment; the seed is printed and KILL_SEED repeats
a run. The rounds are bounded by KILL_SECONDS (45 s by default; with the starts about a
minute in all).
"""

import os
import random
import struct
import sys
import threading
import time

from camera import CameraTestCase, PipeError

REG_USER_SET_SELECTOR = 0xF304
REG_USER_SET_SAVE = 0xF314
REG_EXT_LENS_STARTUP_PRESET = 0x1242C
PERSISTENT_IP = 0x064C
IMAGE_BASE = 0xA000
IMAGE_SIZE = 0x20000
BOOTSTRAP_SIZE = 0xA000
MARKERS = (0xA100, 0x29F00)  # plain storage near both ends of the register image

BOOTSTRAP = "/root/bootstrap.dat"
USER_SET = "/root/UserSet1.dat"
STARTUP_PRESET = "/root/ExternalLensStartupPreset.txt"

SECONDS = float(os.environ.get("KILL_SECONDS", "45"))
MIN_ROUNDS = 5


def ip_of(value: int) -> int:
    return 0x0A000000 | (value & 0xFFFFFF)


class Saver(threading.Thread):
    """Saves in a loop until the daemon stops answering. `sent` holds, per file, every
    value whose save was asked for: a save asked for may or may not have happened."""

    def __init__(self, cam, rng: random.Random, first: int):
        super().__init__(daemon=True)
        self.client = cam.client(timeout=1.0)
        self.rng = rng
        self.value = first
        self.sent = {BOOTSTRAP: set(), USER_SET: set(), STARTUP_PRESET: set()}
        self.saves = 0
        self.error = None

    def write(self, address: int, data: bytes):
        self.client.write(address, data)

    def run(self):
        try:
            while True:
                self.value += 1
                kind = self.rng.choice((BOOTSTRAP, USER_SET, STARTUP_PRESET))
                self.sent[kind].add(self.value)
                if kind == BOOTSTRAP:
                    self.write(PERSISTENT_IP, struct.pack(">I", ip_of(self.value)))
                elif kind == STARTUP_PRESET:
                    self.write(REG_EXT_LENS_STARTUP_PRESET, struct.pack("<I", self.value))
                else:
                    for marker in MARKERS:
                        self.write(marker, struct.pack("<I", self.value))
                    self.write(REG_USER_SET_SELECTOR, struct.pack("<I", 1))
                    self.write(REG_USER_SET_SAVE, struct.pack("<I", 1))
                self.saves += 1
        except (PipeError, OSError) as error:
            self.error = error  # the daemon is gone


class KillDuringSaves(CameraTestCase):

    def saved_values(self, cam) -> dict:
        """What each file holds, checked to be whole: None for a file not there."""
        values = {}
        for name, size in ((BOOTSTRAP, BOOTSTRAP_SIZE), (USER_SET, IMAGE_SIZE)):
            if not os.path.exists(cam.path(name)):
                values[name] = None
                continue
            data = cam.read_file(name)
            self.assertEqual(len(data), size, "%s is torn: %d bytes" % (name, len(data)))
            if name == BOOTSTRAP:
                values[name] = struct.unpack_from(">I", data, PERSISTENT_IP)[0] & 0xFFFFFF
            else:
                ends = {struct.unpack_from("<I", data, m - IMAGE_BASE)[0] for m in MARKERS}
                self.assertEqual(len(ends), 1, "%s mixes two saves: markers %s" % (name, ends))
                values[name] = ends.pop()
        if os.path.exists(cam.path(STARTUP_PRESET)):
            text = cam.read_file(STARTUP_PRESET).decode("ascii", "replace")
            self.assertRegex(text, r"^\d+$", "%s is torn: %r" % (STARTUP_PRESET, text))
            values[STARTUP_PRESET] = int(text)
        else:
            values[STARTUP_PRESET] = None
        return values

    def test_every_file_is_the_old_or_a_new_one_after_kill_9(self):
        seed = int(os.environ.get("KILL_SEED", str(int(time.time() * 1000) % 1000000)))
        print("\nkill -9 during saves: seed %d (KILL_SEED=%d repeats it)" % (seed, seed),
              file=sys.stderr)
        rng = random.Random(seed)
        cam = self.camera("P")
        # The daemon starts on user set 1, so what it loads shows what it found.
        cam.write_file("/root/CurUserSetIdx.dat", "1")
        cam.start()
        client = cam.client()
        for marker in MARKERS:
            client.write(marker, struct.pack("<I", 7))
            self.assertEqual(client.read_u32(marker), 7, "marker 0x%x is not plain storage" % marker)
        client.write(PERSISTENT_IP, struct.pack(">I", ip_of(7)))
        client.write(REG_EXT_LENS_STARTUP_PRESET, struct.pack("<I", 7))
        client.write(REG_USER_SET_SELECTOR, struct.pack("<I", 1))
        client.write(REG_USER_SET_SAVE, struct.pack("<I", 1))
        before = self.saved_values(cam)
        self.assertEqual(set(before.values()), {7}, before)

        deadline = time.monotonic() + SECONDS
        rounds = saves = 0
        value = 7
        while rounds < MIN_ROUNDS or time.monotonic() < deadline:
            rounds += 1
            saver = Saver(cam, rng, value)
            saver.start()
            time.sleep(rng.uniform(0.02, 0.8))
            cam.process.kill()
            cam.wait_exit()
            saver.join(10)
            self.assertFalse(saver.is_alive(), "the save client hangs")
            value = saver.value
            saves += saver.saves
            after = self.saved_values(cam)
            for name, held in after.items():
                allowed = saver.sent[name] | {before[name]}
                self.assertIn(held, allowed, "round %d (seed %d): %s holds %s, neither the old "
                              "%s nor one of the %d saved since"
                              % (rounds, seed, name, held, before[name], len(saver.sent[name])))
            before = after

            cam.start()
            client = cam.client()
            self.assertEqual(client.read_u32(MARKERS[0]), after[USER_SET],
                             "the daemon did not start on the user set it left")
            self.assertEqual(struct.unpack(">I", client.read(PERSISTENT_IP, 4))[0] & 0xFFFFFF,
                             after[BOOTSTRAP], "the daemon did not start on its bootstrap file")
        print("kill -9 during saves: %d rounds, %d saves" % (rounds, saves), file=sys.stderr)
        stray = [n for n in os.listdir(cam.path("/root")) if ".tmp" in n]
        print("kill -9 during saves: temporary files left in /root: %s" % (stray or "none"),
              file=sys.stderr)
        cam.stop()


if __name__ == "__main__":
    import unittest
    unittest.main()
