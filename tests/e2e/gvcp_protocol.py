"""GVCP edge cases against the running camera, with the project's own small client."""

import os
import struct
import time
import unittest
import zipfile

from camera import GENICAM_DIR, MODEL_BY_CODE, text
from gvcp_client import (ACCESS_DENIED, CCP, CURRENT_IP, GVSP_PORT, GVCP_PORT,
                         INVALID_PARAMETER, PRIMARY_IP, PRIMARY_PORT, READMEM_ACK, READREG,
                         SCPS0, SUCCESS, WRITE_PROTECT, WRITEREG, WRITEREG_ACK, FORCEIP, FORCEIP_ACK,
                         GvcpTestCase)

EXPOSURE = 0xB018            # live in both directions
GAIN = 0xD100
PACKET_SIZE_MAX = 0x1720C    # kept on the GigE Vision side only
USER_NAME = 0x00E8
XML_URL = 0x10700        # the camera's copy of the description's location, read-only
PERSISTENT_IP = 0x064C
GVCP_CONFIGURATION = 0x0954
PENDING_ACK_ENABLE = 0x2
# A host that has not enabled PENDING_ACK waits this long for an answer (aravis's default).
ANSWER_TIME = 0.5


class Protocol(GvcpTestCase):

    def camera_and_clients(self):
        cam = self.started_gev()
        return cam, self.client(cam), cam.client()

    def test_first_request_with_id_0_and_the_identity_registers(self):
        cam, gvcp, _ = self.camera_and_clients()
        ack = gvcp.read_regs(0x0000, 0x0904, 0x0670, req_id=0)
        self.assertIsNotNone(ack, "a first request with id 0 is answered")
        self.assertEqual((ack.status, ack.ack_id), (SUCCESS, 0))
        self.assertEqual([ack.word(i) for i in range(3)], [0x00020000, 1, 1000])
        self.assertEqual(gvcp.read_reg(CURRENT_IP), 0x7F000001)

    def test_stream_socket_takes_commands_and_answers_from_the_control_port(self):
        cam, _, _ = self.camera_and_clients()
        stream = self.client(cam, port=GVSP_PORT)
        stream.send(READREG, struct.pack(">I", 0x0000))
        got = stream.receive()
        self.assertIsNotNone(got)
        ack, sender = got
        self.assertEqual(ack.word(0), 0x00020000)
        self.assertEqual(sender[1], GVCP_PORT)

    def test_live_registers_are_the_pipes(self):
        cam, gvcp, pipe = self.camera_and_clients()
        pipe.write(EXPOSURE, struct.pack("<I", 4321))
        self.assertEqual(gvcp.read_reg(EXPOSURE), 4321)
        self.assertEqual(gvcp.write_reg(GAIN, 175).status, SUCCESS)
        self.assertEqual(pipe.read_u32(GAIN), 175)

    def test_an_address_outside_the_space_leaves_the_read_unanswered(self):
        cam, gvcp, _ = self.camera_and_clients()
        self.assertIsNone(gvcp.read_regs(0x0000, 0x1A000, timeout=0.5))
        self.assertIsNone(gvcp.read_mem(0x20000, 4, timeout=0.5))

    def test_retries_are_answered_from_the_cache_only_for_the_same_host(self):
        cam, a, _ = self.camera_and_clients()
        b = self.client(cam)
        first = a.write_regs((PACKET_SIZE_MAX, 2000), req_id=77)
        self.assertEqual(first.status, SUCCESS)
        self.assertEqual(b.write_regs((PACKET_SIZE_MAX, 2500), req_id=500).status, SUCCESS)
        retry = a.write_regs((PACKET_SIZE_MAX, 2000), req_id=77)
        self.assertEqual((retry.answer, retry.ack_id, retry.payload), (WRITEREG_ACK, 77, first.payload))
        self.assertEqual(a.read_reg(PACKET_SIZE_MAX), 2500, "the retry did not run again")
        # Another host's request with a cached id is its own.
        self.assertEqual(b.write_regs((PACKET_SIZE_MAX, 3000), req_id=77).status, SUCCESS)
        self.assertEqual(a.read_reg(PACKET_SIZE_MAX), 3000)

    def test_the_genicam_file_reads_through_the_memory_window(self):
        cam, gvcp, _ = self.camera_and_clients()
        url = gvcp.read_mem(0x0200, 512)
        self.assertEqual(url.answer, READMEM_ACK)
        name, address, size = text(url.payload[4:]).split(":", 1)[1].split(";")
        archive = os.path.join(GENICAM_DIR, MODEL_BY_CODE["P"].archive)
        if not os.path.isfile(archive):
            self.skipTest("GenICam archive not built")
        self.assertEqual(name, MODEL_BY_CODE["P"].archive)
        with open(archive, "rb") as f:
            expected = f.read()
        self.assertEqual(int(size, 16), len(expected))
        data = b""
        base = int(address, 16)
        while len(data) < len(expected):
            # Hosts round the last piece up to a multiple of four.
            count = min(512, (len(expected) - len(data) + 3) & ~3)
            ack = gvcp.read_mem(base + len(data), count)
            self.assertEqual((ack.status, ack.word(0)), (SUCCESS, base + len(data)))
            self.assertEqual(len(ack.payload), 4 + count)
            data += ack.payload[4:]
        self.assertEqual(data[:len(expected)], expected)
        zipfile.ZipFile(archive).testzip()
        oversized = gvcp.read_mem(base, 1000)
        self.assertEqual(len(oversized.payload), 4 + 536, "clamped to the standard's maximum")

    def test_user_defined_name_is_saved_only_when_it_fits(self):
        cam, gvcp, _ = self.camera_and_clients()
        name = b"line-3 camera\0\0\0"
        self.assertEqual(gvcp.write_mem(USER_NAME, name).status, SUCCESS)
        self.assertEqual(cam.read_file("/root/bootstrap.dat")[USER_NAME:USER_NAME + 16], name)
        self.assertEqual(gvcp.write_mem(USER_NAME, b"x" * 20).status, INVALID_PARAMETER, "too long: refused")
        self.assertEqual(gvcp.read_mem(USER_NAME, 16).payload[4:], name)

    def test_a_read_only_text_refuses_a_write_wherever_it_starts(self):
        cam, gvcp, _ = self.camera_and_clients()
        url = gvcp.read_mem(XML_URL, 64).payload[4:]
        self.assertTrue(url.lower().startswith(b"local:"), url)
        for address in (XML_URL, XML_URL + 2, XML_URL - 4):
            ack = gvcp.write_mem(address, b"http://elsewhere/camera.zip".ljust(40, b"\0"))
            self.assertEqual((ack.status, ack.word(0)), (WRITE_PROTECT, 0), "at 0x%x" % address)
        self.assertEqual(gvcp.read_mem(XML_URL, 64).payload[4:], url)

    def test_packet_size_is_the_interface_mtu(self):
        cam, gvcp, _ = self.camera_and_clients()
        self.assertEqual(gvcp.read_reg(SCPS0), 0xC0000000 | 1500)
        self.assertEqual(gvcp.write_reg(SCPS0, 0xC0000000 | 9000).status, SUCCESS)
        self.assertIn("ifconfig eth0 mtu 3800", cam.commands())
        self.assertEqual(gvcp.read_reg(SCPS0), 0xC0000000 | 3800)
        self.assertEqual(cam.read_file("/sys/class/net/eth0/mtu").strip(), b"3800")
        gvcp.write_reg(SCPS0, 1500)
        self.assertEqual(gvcp.read_reg(SCPS0), 0xC0000000 | 1500)

    def test_refused_persistent_address_is_an_error(self):
        cam, gvcp, _ = self.camera_and_clients()
        before = gvcp.read_reg(PERSISTENT_IP)
        refused = gvcp.write_regs((PERSISTENT_IP, 0xE0000001))
        self.assertEqual(refused.status, INVALID_PARAMETER)
        self.assertEqual(gvcp.read_reg(PERSISTENT_IP), before)
        self.assertEqual(gvcp.write_regs((PERSISTENT_IP, 0x0A000005)).status, SUCCESS)
        saved = cam.read_file("/root/bootstrap.dat")
        self.assertEqual(struct.unpack_from(">I", saved, PERSISTENT_IP)[0], 0x0A000005)

    def test_control_is_exclusive_until_the_holder_falls_silent(self):
        cam, a, pipe = self.camera_and_clients()
        b = self.client(cam)
        self.assertEqual(a.write_reg(CCP, 2).status, SUCCESS)
        self.assertEqual(a.read_reg(PRIMARY_IP), 0x7F000001)
        self.assertEqual(a.read_reg(PRIMARY_PORT), a.port)
        denied = b.write_regs((EXPOSURE, 1111))
        self.assertEqual((denied.status, denied.word(0)), (ACCESS_DENIED, 0))
        self.assertEqual(b.read_reg(CCP), 2, "reads stay open to other hosts")
        # A stays silent: after the timeout plus its grace, B's next write succeeds
        # without B ever writing CCP.
        time.sleep(4.2)
        self.assertEqual(b.write_regs((EXPOSURE, 1111)).status, SUCCESS)
        self.assertEqual(pipe.read_u32(EXPOSURE), 1111)
        self.assertEqual(b.read_reg(PRIMARY_IP), 0)

    def test_acquisition_start_is_acknowledged(self):
        cam, gvcp, _ = self.camera_and_clients()
        self.assertEqual(gvcp.write_reg(CCP, 2).status, SUCCESS)
        ack = gvcp.write_regs((0xB004, 1), timeout=10)
        self.assertEqual((ack.answer, ack.status, ack.word(0)), (WRITEREG_ACK, SUCCESS, 1))
        self.assertTrue(cam.wait_for_output("start streaming."), cam.tail())
        self.assertEqual(gvcp.write_reg(0xB008, 1).status, SUCCESS)
        self.assertTrue(cam.wait_for_output("stop streaming."), cam.tail())

    def test_forced_address_applies_to_this_camera_only(self):
        cam, gvcp, _ = self.camera_and_clients()
        mac = bytes.fromhex(cam.read_file("/sys/class/net/eth0/address").decode().strip().replace(":", ""))

        def force(mac_bytes):
            payload = bytearray(56)
            payload[2:8] = mac_bytes
            payload[20:24] = bytes([192, 168, 10, 20])
            payload[36:40] = bytes([255, 255, 255, 0])
            return gvcp.request(FORCEIP, bytes(payload), timeout=3)

        self.assertIsNone(force(b"\x00\x11\x22\x33\x44\x55"))
        ack = force(mac)
        self.assertEqual(ack.answer, FORCEIP_ACK)
        # The acknowledgement leaves before the interface changes, and the registers tell
        # the forced address from then on.
        self.assertEqual(gvcp.read_reg(CURRENT_IP), 0xC0A80A14)
        deadline = time.monotonic() + 5
        while "route add default gw 192.168.10.1" not in cam.commands():
            self.assertLess(time.monotonic(), deadline, cam.commands())
            time.sleep(0.05)
        self.assertIn("ifconfig eth0 192.168.10.20 netmask 255.255.255.0", cam.commands())

    def test_slow_writes_answer_in_time_without_pending_ack(self):
        # The zoom model's trigger-mode changes, user-set load and acquisition start run the
        # board's tools; a host that has not enabled PENDING_ACK still gets its answer
        # before its timeout, and never a PENDING_ACK. A busy machine can hold up one try:
        # a wait of the camera's own shows in every one, so the fastest of three counts.
        cam = self.started_gev("Q")
        gvcp = self.client(cam)
        self.assertEqual(gvcp.write_reg(CCP, 2).status, SUCCESS)
        self.assertEqual(gvcp.read_reg(GVCP_CONFIGURATION) & PENDING_ACK_ENABLE, 0)
        for name, writes in (("TriggerMode On", ((0xB100, 1),)),
                             ("TriggerMode multi-exposure", ((0xB100, 2),)),
                             ("TriggerMode Off", ((0xB100, 0),)),
                             ("UserSetLoad", ((0xF310, 1),)),
                             ("AcquisitionStart", ((0xB008, 1), (0xB004, 1)))):
            with self.subTest(name):
                fastest = None
                for _ in range(3):
                    started = time.monotonic()
                    gvcp.send(WRITEREG, b"".join(struct.pack(">II", a, v) for a, v in writes))
                    got = gvcp.receive(timeout=5)
                    took = time.monotonic() - started
                    self.assertIsNotNone(got, name)
                    self.assertEqual((got[0].answer, got[0].status), (WRITEREG_ACK, SUCCESS), name)
                    fastest = took if fastest is None else min(fastest, took)
                print("\n  %s answered in %.3f s" % (name, fastest))
                self.assertLess(fastest, ANSWER_TIME, "%s took %.3f s\n%s" % (name, fastest, cam.tail()))


if __name__ == "__main__":
    unittest.main()
