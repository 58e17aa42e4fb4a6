"""Every camera register a model's GenICam description names, read and written over GVCP
and over the pipe against the running camera: both roads must give the same value, and a
write a host makes must stick on both.

GigE Vision hosts take the description's features at their word: a Max feature that
reads 0 over GVCP makes a range-checking host refuse every value of the feature it
bounds, and a write that lands anywhere but where the reads come from is silently lost.
"""

import os
import shutil
import struct
import unittest
import xml.etree.ElementTree as ET
import zipfile
from typing import Dict, List, NamedTuple

from camera import GENICAM_DIR, MODELS
from gvcp_client import SUCCESS, GvcpTestCase, host_command

CAMERA_BASE = 0xA000
CAMERA_END = 0x1A000       # GVCP reaches no camera address from here on
MAX_MEMORY_READ = 512

# Writable registers the walk leaves alone, with what a write would do.
WRITES_SKIPPED = {
    0xFFF0: "UserAccount: removes the user accounts",
    0xF300: "UserSetDefault: rewrites the user-set file the next start loads",
    0x19604: "UartBaudRate: opens the serial port, which the sandbox does not have (refused)",
}

# Values a write may use where the feature names none and the camera refuses any other
# (the neighbours of a resolution code are no codes).
WRITE_VALUES = {0x11000 + 0x100 * stream: [512, 16] for stream in range(3)}

# Writable registers whose value the camera derives again after a write: the written value
# need not stay, but GVCP and the pipe must still agree on what it became.
STREAM_GEOMETRY = (0x00, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x4C)  # resolution .. height, enable
WRITES_DERIVED = {
    **{0x11000 + 0x100 * stream + offset: "the stream-geometry step fits stream %d's window"
       % (stream + 1) for stream in range(3) for offset in STREAM_GEOMETRY},
    0x12250: "AeMeteringTileEn: the tile mask follows the metering rows and columns",
    0x1238C: "LensPresetCurrent: the lens reports the preset it stands at",
    # Without an external lens on the serial port no type is selected: the type and the
    # axis positions stay what the lens last reported.
    0x1240C: "ExtLensType: a type is taken only when the lens accepts it",
    **{0x12410 + 4 * axis: "ExtLensAxis%d: the lens moves only while a type is selected" % axis
       for axis in range(3)},
}

# Stream 1's geometry is written only while its resolution code is the free region;
# under a fixed code the camera refuses the write as write-protected.
REGION_LOCKED = (0x1100C, 0x11010, 0x11014, 0x11018)
FREE_REGION = 0x40000000
WRITE_PROTECT = 0x8004

ARV_TOOL = shutil.which("arv-tool-0.8")


class Register(NamedTuple):
    name: str
    address: int
    length: int
    writable: bool
    string: bool
    candidates: List[int]   # values to write, best first (words only)
    mask: int               # the bits a masked register's feature owns, else all


def _children(node, ns: str) -> Dict[str, str]:
    return {child.tag[len(ns):]: (child.text or "").strip() for child in node}


def registers_of(xml: bytes) -> List[Register]:
    """The camera registers (0xA000 on, inside the GVCP window) of a description, one per
    address, with values a write may use taken from the feature that shows them."""
    root = ET.fromstring(xml)
    ns = root.tag[:root.tag.index("}") + 1] if root.tag.startswith("{") else ""
    nodes = {node.get("Name"): node for node in root.iter() if node.get("Name")}
    users: Dict[str, list] = {}
    for node in nodes.values():
        for child in node:
            if child.tag[len(ns):] == "pValue":
                users.setdefault((child.text or "").strip(), []).append(node)

    def feature_values(name: str, seen=()) -> List[int]:
        values: List[int] = []
        for user in users.get(name, []):
            tag = user.tag[len(ns):]
            fields = _children(user, ns)
            if tag == "Enumeration":
                for entry in user.iter(ns + "EnumEntry"):
                    values.append(int(entry.findtext(ns + "Value").strip(), 0))
            elif tag == "Integer":
                if "Min" in fields:
                    values.append(int(fields["Min"], 0))
                if "Max" in fields:
                    values.append(int(fields["Max"], 0))
            elif tag == "Converter" and user.get("Name") not in seen:
                values += feature_values(user.get("Name"), seen + (user.get("Name"),))
        return values

    found: Dict[int, Register] = {}
    for node in nodes.values():
        tag = node.tag[len(ns):]
        if tag not in ("IntReg", "MaskedIntReg", "StringReg", "Register"):
            continue
        fields = _children(node, ns)
        address = int(fields["Address"], 16)
        if not CAMERA_BASE <= address < CAMERA_END:
            continue
        mask = 0xFFFFFFFF
        if tag == "MaskedIntReg":
            lsb = int(fields.get("LSB", fields.get("Bit", "0")))
            msb = int(fields.get("MSB", fields.get("Bit", "0")))
            low, high = sorted((31 - lsb, 31 - msb))  # big-endian bit numbering
            mask = ((1 << (high - low + 1)) - 1) << low
        register = Register(node.get("Name"), address, int(fields["Length"]),
                            fields.get("AccessMode") == "RW", tag in ("StringReg", "Register"),
                            feature_values(node.get("Name")) + WRITE_VALUES.get(address, []), mask)
        known = found.get(address)
        if known is None or (register.writable and not known.writable):
            found[address] = register
    return sorted(found.values(), key=lambda r: r.address)


def archive_xml(archive: str) -> bytes:
    path = os.path.join(GENICAM_DIR, archive)
    if not os.path.isfile(path):
        raise unittest.SkipTest("GenICam archive %s not built" % path)
    with zipfile.ZipFile(path) as opened:
        return opened.read(opened.namelist()[0])


class GenicamWalk(GvcpTestCase):

    # -- the two roads ------------------------------------------------------------

    def gvcp_read(self, gvcp, register: Register) -> bytes:
        if not register.string:
            ack = gvcp.read_regs(register.address)
            self.assertIsNotNone(ack, "READREG 0x%x unanswered" % register.address)
            self.assertEqual(ack.status, SUCCESS, register.name)
            return ack.payload[:4]
        return self.memory_read(gvcp, register)

    def memory_read(self, gvcp, register: Register) -> bytes:
        """The register as a host that reads everything with READMEM sees it: words in
        network order as READREG gives them."""
        data = b""
        while len(data) < register.length:
            count = min(MAX_MEMORY_READ, register.length - len(data))
            ack = gvcp.read_mem(register.address + len(data), count)
            self.assertIsNotNone(ack, "READMEM 0x%x unanswered" % register.address)
            self.assertEqual(ack.status, SUCCESS, register.name)
            data += ack.payload[4:4 + count]
        return data

    def pipe_read(self, pipe, register: Register) -> bytes:
        data = pipe.read(register.address, register.length)
        # The pipe carries words in host order, GVCP in network order.
        return data if register.string else struct.pack(">I", struct.unpack("<I", data)[0])

    def gvcp_write(self, gvcp, register: Register, value, memory=False, status=SUCCESS):
        if register.string:
            ack = gvcp.write_mem(register.address, value)
        elif memory:
            ack = gvcp.write_mem(register.address, struct.pack(">I", value))
        else:
            ack = gvcp.write_regs((register.address, value))
        self.assertIsNotNone(ack, "write of %s unanswered" % register.name)
        self.assertEqual(ack.status, status, register.name)

    def agree(self, gvcp, pipe, register: Register) -> bytes:
        """The register's bytes, the same over both roads. A value the camera derives
        anew on each read (an uptime, a counter) counts as the same when GVCP's lies
        between two pipe reads around it."""
        before = self.pipe_read(pipe, register)
        over_gvcp = self.gvcp_read(gvcp, register)
        over_memory = self.memory_read(gvcp, register)
        after = self.pipe_read(pipe, register)
        for road, value in (("READREG", over_gvcp), ("READMEM", over_memory)):
            self.assertIn(value, (before, after),
                          "%s at 0x%x: %s reads %s, the pipe %s" % (
                              register.name, register.address, road, value.hex(), after.hex()))
        return over_gvcp

    # -- writes -------------------------------------------------------------------

    def new_value(self, register: Register, current: bytes):
        if register.string:
            text = b"walk-" + bytes("%x" % register.address, "ascii")
            return text.ljust(min(register.length, 64), b"\0")
        word = struct.unpack(">I", current)[0]
        field = register.mask & ~(register.mask - 1)   # the field's lowest bit
        shift = field.bit_length() - 1
        for candidate in register.candidates + [((word & register.mask) >> shift) + 1,
                                                ((word & register.mask) >> shift) - 1]:
            value = (word & ~register.mask) | ((candidate << shift) & register.mask)
            if value != word and 0 <= value <= 0xFFFFFFFF:
                return value
        return word ^ field

    def sticks(self, gvcp, pipe, register: Register, current: bytes, memory: bool):
        written = self.new_value(register, current)
        expected = written if register.string else struct.pack(">I", written)
        if register.address in REGION_LOCKED and struct.unpack("<I", pipe.read(0x11000, 4))[0] != FREE_REGION:
            self.gvcp_write(gvcp, register, written, memory, status=WRITE_PROTECT)
            self.assertEqual(self.gvcp_read(gvcp, register), current, "%s is locked" % register.name)
            return
        try:
            self.gvcp_write(gvcp, register, written, memory)
            if register.address in WRITES_DERIVED:
                self.agree(gvcp, pipe, register)
                return
            over_gvcp = self.gvcp_read(gvcp, register)[:len(expected)]
            over_pipe = self.pipe_read(pipe, register)[:len(expected)]
            self.assertEqual((over_gvcp, over_pipe), (expected, expected),
                             "%s at 0x%x: wrote %s over GVCP, reads back %s over GVCP and %s "
                             "over the pipe" % (register.name, register.address, expected.hex(),
                                                over_gvcp.hex(), over_pipe.hex()))
        finally:
            original = current if register.string else struct.unpack(">I", current)[0]
            self.gvcp_write(gvcp, register, original)
        if register.address not in WRITES_DERIVED:
            self.assertEqual(self.gvcp_read(gvcp, register), current, "%s restored" % register.name)

    def walk(self, model):
        registers = registers_of(archive_xml(model.archive))
        self.assertTrue(any(r.address == 0x10600 for r in registers), "WidthMax is described")
        cam = self.started_gev(model.code)
        gvcp = self.client(cam)
        pipe = cam.client()
        for register in registers:
            with self.subTest(register=register.name):
                current = self.agree(gvcp, pipe, register)
                if register.writable and register.address not in WRITES_SKIPPED:
                    # Words once with WRITEREG and once with WRITEMEM: the service must
                    # get the same value either way.
                    for memory in (False,) if register.string else (False, True):
                        self.sticks(gvcp, pipe, register, current, memory)
        cam.stop()


def _model_test(model):
    def test(self):
        self.walk(model)
    test.__doc__ = "the %s's description, register by register" % model.name
    return test


for _model in MODELS:
    setattr(GenicamWalk, "test_%s" % _model.name.replace("-", "_").lower(), _model_test(_model))


@unittest.skipIf(ARV_TOOL is None, "aravis-tools-cli (arv-tool-0.8) is not installed")
class RangeCheckingHost(GvcpTestCase):

    def test_aravis_writes_the_width_within_its_maximum(self):
        cam = self.started_gev()
        # The width is the host's only in the free region.
        cam.client().write(0x11000, struct.pack("<I", FREE_REGION))
        done = host_command(cam, [ARV_TOOL, "--range-check=enable", "-a", "127.0.0.1", "control",
                                  "WidthMax", "Width=1920", "Width"])
        # A WidthMax of 0 made aravis refuse the write as out of range.
        self.assertIn("WidthMax = 4096", done.stdout)
        self.assertNotIn("rror", done.stdout)
        self.assertEqual(cam.client().read_u32(0x11014), 1920)
        self.assertIn("Width = 1920", done.stdout.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
