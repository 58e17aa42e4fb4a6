"""The whole ONVIF road in a sandbox: dexmoreld2 (which starts the real nginx, confined to
the sandbox), spawn-fcgi with quilbanod behind it, and clients on loopback.

Everything runs in the daemon's private network namespace when the machine allows one:
nginx listens on 127.0.0.1:80 there and quilbanod on 127.0.0.1:8000, as on the camera,
and the clients (curl, cgi-fcgi, node) are started inside it with nsenter. Without a
namespace the ports move to free ones of the machine's loopback.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest
from pathlib import Path
from typing import List, Optional

import camera
from camera import Camera, REPO

QUILBANOD_BIN = os.environ.get("QUILBANOD_BIN", str(REPO / "build" / "quilbanod" / "quilbanod"))
START_QUILBANOD = str(REPO / "quilbanod" / "app" / "start-quilbanod")
ONVIF_CLIENT_DIR = Path(__file__).resolve().parent / "onvif-client"

USER = "vidov"
PASSWORD = "vidov"

REG_ACQUISITION_START = 0xB004
REG_STREAM_RESOLUTION = 0x11000
REG_STREAM_ENCODE_TYPE = 0x11004
REG_STREAM_WIDTH = 0x11014
REG_STREAM_HEIGHT = 0x11018
REG_SERIAL_NUMBER = 0x21010
RESOLUTION_1080P = 512

NS = {
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tr2": "http://www.onvif.org/ver20/media/wsdl",
    "tmd": "http://www.onvif.org/ver10/deviceIO/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
}


def u32(value: int) -> bytes:
    return struct.pack("<I", value)


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def envelope(body: str, user: Optional[str] = None, password: Optional[str] = None) -> str:
    """A SOAP 1.2 request; with a user, a PasswordText UsernameToken."""
    header = ""
    if user is not None:
        header = ('<s:Header><Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/'
                  'oasis-200401-wss-wssecurity-secext-1.0.xsd"><UsernameToken><Username>%s</Username>'
                  '<Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-'
                  'profile-1.0#PasswordText">%s</Password></UsernameToken></Security></s:Header>' % (user, password))
    namespaces = "".join(' xmlns:%s="%s"' % item for item in NS.items())
    return ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"%s>%s<s:Body>%s</s:Body></s:Envelope>'
            % (namespaces, header, body))


def which(program: str) -> Optional[str]:
    return shutil.which(program) or next((p for p in ("/usr/bin/" + program, "/usr/sbin/" + program)
                                           if os.access(p, os.X_OK)), None)


class OnvifSystem:
    """A camera sandbox with dexmoreld2, nginx and quilbanod running; call cleanup()."""

    def __init__(self, test: unittest.TestCase, model: str = "P", start_quilbanod: bool = True):
        for program in ("nginx", "spawn-fcgi", "curl"):
            if which(program) is None:
                raise unittest.SkipTest("%s is not installed (scripts/test installs it)" % program)
        if not os.access(QUILBANOD_BIN, os.X_OK):
            raise unittest.SkipTest("quilbanod not built: %s" % QUILBANOD_BIN)
        self.test = test
        self.namespaced = camera._NETNS is not None
        self.http_port = 80 if self.namespaced else free_port()
        self.fcgi_port = 8000 if self.namespaced else free_port()
        self.quilbanod: Optional[subprocess.Popen] = None
        self.namespace_pid: Optional[int] = None

        os.environ["SANDBOX_REAL_NGINX"] = str(self.http_port)
        try:
            self.cam = Camera(model)
        finally:
            del os.environ["SANDBOX_REAL_NGINX"]
        if not self.namespaced:
            self.cam.write_file("/var/lib/sim/nginx.fastcgi-port", "%d\n" % self.fcgi_port)
        self.cam.start()
        self.pipe = self.cam.client()
        self._wait_for_nginx()
        if start_quilbanod:
            self.start_quilbanod()

    # -- processes ------------------------------------------------------------------

    def in_namespace(self, args: List[str]) -> List[str]:
        """The command line that runs `args` in the daemon's network namespace."""
        if not self.namespaced:
            return list(args)
        # nginx lives in the namespace as long as the test does; the daemon may be stopped.
        pid = str(self.namespace_pid or self.cam.process.pid)
        if os.geteuid() == 0:
            return ["nsenter", "-t", pid, "-n", "--"] + list(args)
        return ["nsenter", "-t", pid, "-U", "-n", "--preserve-credentials", "--"] + list(args)

    def run(self, args: List[str], stdin: Optional[bytes] = None, env=None, timeout: float = 60):
        return subprocess.run(self.in_namespace(args), input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=timeout)

    def quilbanod_environment(self, **extra):
        env = dict(os.environ)
        env.update({"CAMERA_ROOT": self.cam.root, "QUILBANOD_INTERFACE": "lo",
                    "QUILBANOD_HTTP_PORT": str(self.http_port), "QUILBANOD_FASTCGI_PORT": str(self.fcgi_port)})
        env.update(extra)
        return env

    def start_quilbanod(self, **extra_env):
        """quilbanod under its start script, as the camera runs it."""
        if which("spawn-fcgi") is None:
            raise unittest.SkipTest("spawn-fcgi is not installed")
        env = self.quilbanod_environment(**extra_env)
        env["PATH"] = os.path.dirname(which("spawn-fcgi")) + os.pathsep + env.get("PATH", "")
        log = open(self.cam.path("/var/log/quilbanod.log"), "ab")
        self.quilbanod = subprocess.Popen(self.in_namespace([START_QUILBANOD, QUILBANOD_BIN]), env=env,
                                          stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        deadline = time.monotonic() + camera.START_TIMEOUT
        while time.monotonic() < deadline:
            if self.quilbanod.poll() is not None:
                raise AssertionError("the start script ended with status %s:\n%s"
                                     % (self.quilbanod.returncode, self.quilbanod_log()))
            status, _ = self.soap("device_service", "<tds:GetSystemDateAndTime/>")
            if status == 200:
                return
            time.sleep(0.2)
        raise AssertionError("quilbanod does not answer through nginx:\n" + self.quilbanod_log())

    def quilbanod_pid(self) -> Optional[int]:
        """The running daemon's pid, as its start script records it."""
        try:
            return int(self.cam.read_file("/run/quilbanod.pid").split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def stop_quilbanod(self):
        camera.end_process(self.quilbanod, 10)
        self.quilbanod = None

    def quilbanod_log(self) -> str:
        try:
            return self.cam.read_file("/var/log/quilbanod.log").decode("utf-8", "replace")
        except OSError:
            return ""

    def _nginx_pid(self) -> Optional[int]:
        try:
            pid = int(self.cam.read_file("/run/nginx.pid").split()[0])
        except (OSError, ValueError, IndexError):
            return None
        # Only the master this sandbox started, never another nginx of the machine.
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if (self.cam.root + "/etc/nginx/").encode() not in f.read():
                    return None
        except OSError:
            return None
        return pid

    def _wait_for_nginx(self):
        deadline = time.monotonic() + camera.START_TIMEOUT
        while time.monotonic() < deadline:
            self.namespace_pid = self._nginx_pid()
            if self.namespace_pid is not None:
                return
            time.sleep(0.1)
        raise AssertionError("the daemon did not start nginx:\n%s\n%s" % (
            self.cam.tail(), self.cam.read_file("/var/log/nginx-error.log").decode("utf-8", "replace")
            if os.path.exists(self.cam.path("/var/log/nginx-error.log")) else ""))

    def cleanup(self):
        self.stop_quilbanod()
        pid = self._nginx_pid()
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self._alive(pid):
                time.sleep(0.05)
        self.cam.cleanup()

    @staticmethod
    def _alive(pid: int) -> bool:
        """Still running (a zombie that nobody reaps has ended)."""
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except (OSError, IndexError):
            return False

    # -- clients --------------------------------------------------------------------

    def url(self, service: str) -> str:
        return "http://127.0.0.1:%d/onvif/%s" % (self.http_port, service)

    def soap(self, service: str, body: str, user: Optional[str] = None, password: Optional[str] = None,
             method: str = "POST"):
        """(HTTP status, response body) of one request through nginx."""
        args = ["curl", "-s", "-m", "20", "-o", "-", "-w", "\n%{http_code}", "-X", method]
        stdin = None
        if method == "POST":
            args += ["-H", "Content-Type: application/soap+xml; charset=utf-8", "--data-binary", "@-"]
            stdin = envelope(body, user, password).encode()
        done = self.run(args + [self.url(service)], stdin=stdin)
        text = done.stdout.decode("utf-8", "replace")
        body_text, _, code = text.rpartition("\n")
        return (int(code) if code.isdigit() else 0), body_text

    def fastcgi(self, body: str, user: Optional[str] = None, password: Optional[str] = None):
        """The raw FastCGI answer of quilbanod itself, bypassing nginx (cgi-fcgi)."""
        payload = envelope(body, user, password).encode()
        env = dict(os.environ)
        env.update({"REQUEST_METHOD": "POST", "CONTENT_TYPE": "application/soap+xml",
                    "CONTENT_LENGTH": str(len(payload)), "SCRIPT_NAME": "/onvif/device_service"})
        done = self.run(["cgi-fcgi", "-bind", "-connect", "127.0.0.1:%d" % self.fcgi_port], stdin=payload, env=env)
        return done.stdout.decode("utf-8", "replace")

    def onvif_client(self, command: str, user: str = USER, password: str = PASSWORD) -> dict:
        if which("node") is None:
            raise unittest.SkipTest("node is not installed")
        if not (ONVIF_CLIENT_DIR / "node_modules" / "onvif").is_dir():
            raise unittest.SkipTest("the npm onvif client is not installed (npm ci in %s)" % ONVIF_CLIENT_DIR)
        done = self.run(["node", str(ONVIF_CLIENT_DIR / "probe.js"), "127.0.0.1", str(self.http_port),
                         user, password, command], timeout=120)
        lines = done.stdout.decode("utf-8", "replace").strip().splitlines()
        if done.returncode != 0 or not lines:
            raise AssertionError("onvif client failed (%d):\n%s\n%s" % (
                done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")))
        return json.loads(lines[-1])


class OnvifTestCase(unittest.TestCase):

    def system(self, **kwargs) -> OnvifSystem:
        system = OnvifSystem(self, **kwargs)
        self.addCleanup(system.cleanup)
        return system
