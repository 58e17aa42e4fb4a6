"""The firmware update service (port 1900): a signed package sent in 1032-byte messages
is installed into the camera's /root; a package with a bad signature is refused and the
daemon goes on serving.

Key pairs are made per test with the openssl command inside the camera's sandbox; the
client sockets are made in the camera's private network namespace.
"""

import io
import os
import socket
import struct
import subprocess
import zipfile

from camera import REPO
from gvcp_client import GvcpTestCase, socket_in_namespace

MANAGING_PORT = 1900
GREETING = b"KMSX KZSBEL\0".ljust(64, b"\0")
MESSAGE = struct.Struct("<II1024s")
BEGIN, SIZE, PIECE, INSTALL = 0x80000001, 0x80000005, 0x80000007, 0x8000000B
PROGRESS, INSTALLED = 0x8000000E, 0x8000000C
SIGNER = REPO / "tools" / "firmware-sign" / "sign-firmware"


def message(command: int, data: bytes = b"") -> bytes:
    return MESSAGE.pack(command, len(data), data)


class FirmwareUpdate(GvcpTestCase):

    def keyed_camera(self):
        cam = self.started_gev()
        keys = cam.path("/var/lib/keys")
        os.makedirs(keys)
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", keys + "/firmware.pem"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", keys + "/firmware.pem", "-pubout",
                        "-out", cam.path("/root/firmware_key.pem")], check=True, capture_output=True)
        return cam

    def package(self, cam, files: dict) -> bytes:
        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for name, content in files.items():
                z.writestr(name, content)
        cam.write_file("/var/lib/keys/update.zip", archive.getvalue())
        subprocess.run([str(SIGNER), cam.path("/var/lib/keys/firmware.pem"),
                        cam.path("/var/lib/keys/update.zip"), cam.path("/var/lib/keys/update.pkg")],
                       check=True, capture_output=True)
        return cam.read_file("/var/lib/keys/update.pkg")

    def update(self, cam, package: bytes) -> list:
        sock = socket_in_namespace(cam.process.pid, socket.SOCK_STREAM)
        self.addCleanup(sock.close)
        sock.settimeout(30)
        sock.connect(("127.0.0.1", MANAGING_PORT))
        sock.sendall(GREETING)
        requests = message(BEGIN) + message(SIZE, struct.pack("<I", len(package)))
        for at in range(0, len(package), 1024):
            requests += message(PIECE, package[at:at + 1024])
        sock.sendall(requests + message(INSTALL))
        answers = []
        stream = sock.makefile("rb")
        while not answers or answers[-1][0] != INSTALLED:
            raw = stream.read(MESSAGE.size)
            self.assertEqual(len(raw), MESSAGE.size, "the camera closed the connection: %r" % answers)
            code, length, data = MESSAGE.unpack(raw)
            answers.append((code, data[:length].decode()))
        return answers

    def test_signed_package_is_installed_and_a_forged_one_refused(self):
        cam = self.keyed_camera()
        files = {"app.conf": b"level=3\n", "lib/data.bin": os.urandom(5000)}
        good = self.package(cam, files)
        answers = self.update(cam, good)
        self.assertEqual([text for code, text in answers if code == PROGRESS],
                         ["Creating temporary file ...", "Extracting files ...", "Copying files ...",
                          "Deleting temporary files ..."], "%r\n%s" % (answers, cam.tail(40)))
        self.assertEqual(answers[-1], (INSTALLED, "Firmware update is done."))
        self.assertEqual(cam.read_file("/root/app.conf"), files["app.conf"])
        self.assertEqual(cam.read_file("/root/lib/data.bin"), files["lib/data.bin"])
        self.assertFalse(os.path.lexists(cam.path("/tmp/firmware")))

        forged = bytearray(self.package(cam, {"app.conf": b"level=9\n"}))
        forged[40] ^= 0x01
        answers = self.update(cam, bytes(forged))
        self.assertEqual(answers[-1], (INSTALLED, "Firmware update failed: bad signature."))
        self.assertEqual(cam.read_file("/root/app.conf"), files["app.conf"])
        self.assertFalse(os.path.lexists(cam.path("/tmp/firmware")))
        self.assertTrue(cam.running())
        # Still serving: the next good package goes in.
        self.assertEqual(self.update(cam, self.package(cam, {"app.conf": b"level=4\n"}))[-1],
                         (INSTALLED, "Firmware update is done."))
        self.assertEqual(cam.read_file("/root/app.conf"), b"level=4\n")
