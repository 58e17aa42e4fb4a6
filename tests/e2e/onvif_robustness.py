"""quilbanod through nginx against what users' tools and hostile clients did to it: a request
built to stall the parser, a replayed login, the daemon dying, and a FastCGI connection that
never speaks."""

import base64
import datetime
import hashlib
import json
import os
import signal
import subprocess
import time
import unittest

from onvif_camera import NS, OnvifTestCase, PASSWORD, USER

GET_TIME = "<tds:GetSystemDateAndTime/>"


def digest_envelope(body: str, nonce: bytes, created: str) -> str:
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + PASSWORD.encode()).digest()).decode()
    header = ('<s:Header><Security s:mustUnderstand="1" xmlns="http://docs.oasis-open.org/wss/2004/01/'
              'oasis-200401-wss-wssecurity-secext-1.0.xsd"><UsernameToken><Username>%s</Username>'
              '<Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0'
              '#PasswordDigest">%s</Password><Nonce>%s</Nonce><Created xmlns="http://docs.oasis-open.org/wss/2004/'
              '01/oasis-200401-wss-wssecurity-utility-1.0.xsd">%s</Created></UsernameToken></Security></s:Header>'
              % (USER, digest, base64.b64encode(nonce).decode(), created))
    namespaces = "".join(' xmlns:%s="%s"' % item for item in NS.items())
    return ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"%s>%s<s:Body>%s</s:Body></s:Envelope>'
            % (namespaces, header, body))


def hostile_envelope(size: int) -> bytes:
    """A header element with as many attributes as fit in `size` bytes, no credentials."""
    head = b'<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Header><h'
    tail = (b'/></s:Header><s:Body><GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
            b'</s:Body></s:Envelope>')
    attributes = []
    length = len(head) + len(tail)
    i = 0
    while length < size - 16:
        attribute = b' a%d="1"' % i
        attributes.append(attribute)
        length += len(attribute)
        i += 1
    return head + b"".join(attributes) + tail


class Robustness(OnvifTestCase):

    def post(self, system, payload: bytes, extra=()):
        """A curl POST of `payload` to the device service, started in the background."""
        args = ["curl", "-s", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                "-H", "Content-Type: application/soap+xml; charset=utf-8"] + list(extra) + [
                "--data-binary", "@-", system.url("device_service")]
        process = subprocess.Popen(system.in_namespace(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        process.stdin.write(payload)
        process.stdin.close()
        return process

    def timed_time_request(self, system):
        started = time.monotonic()
        status, body = system.soap("device_service", GET_TIME)
        return status, time.monotonic() - started

    def test_hostile_requests_without_credentials_neither_stall_nor_get_in(self):
        system = self.system()
        hostile = hostile_envelope(1 << 20)
        cases = [
            ("a megabyte of header attributes", hostile, []),
            ("the same, gzip-compressed", __import__("gzip").compress(hostile), ["-H", "Content-Encoding: gzip"]),
        ]
        for what, payload, extra in cases:
            with self.subTest(what):
                attacker = self.post(system, payload, extra)
                time.sleep(0.05)
                status, waited = self.timed_time_request(system)
                attacker_status = attacker.stdout.read().decode()
                attacker.wait(30)
                self.assertEqual(status, 200)
                self.assertLess(waited, 1.0, "another client's GetSystemDateAndTime")
                self.assertIn(attacker_status, ("400", "413", "415"))
        self.assertIn("request refused", system.quilbanod_log())

    def test_a_captured_login_is_accepted_once(self):
        system = self.system()
        created = datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%S.000Z")
        captured = digest_envelope("<trt:GetProfiles/>", os.urandom(16), created).encode()
        answers = []
        for _ in range(2):
            done = system.run(["curl", "-s", "-m", "20", "-w", "\n%{http_code}", "-H",
                               "Content-Type: application/soap+xml", "--data-binary", "@-", system.url("Media")],
                              stdin=captured)
            answers.append(done.stdout.decode("utf-8", "replace").rpartition("\n"))
        self.assertEqual(answers[0][2], "200", answers[0][0])
        self.assertIn("<trt:Profiles", answers[0][0])
        self.assertEqual(answers[1][2], "400")
        self.assertIn("ter:NotAuthorized", answers[1][0])
        fresh = digest_envelope("<trt:GetProfiles/>", os.urandom(16), created).encode()
        done = system.run(["curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                           "Content-Type: application/soap+xml", "--data-binary", "@-", system.url("Media")],
                          stdin=fresh)
        self.assertEqual(done.stdout, b"200")

    def test_a_dead_daemon_gives_503_and_is_back_within_seconds(self):
        system = self.system()
        first = system.quilbanod_pid()
        self.assertIsNotNone(first)
        os.kill(first, signal.SIGKILL)
        time.sleep(0.2)
        status, body = system.soap("device_service", GET_TIME)
        self.assertEqual(status, 503, body)
        self.assertNotIn("404", body)
        # Why, in the web server's error log, where a person can read it.
        errors = system.cam.read_file("/var/log/nginx-error.log").decode("utf-8", "replace")
        self.assertIn("while connecting to upstream", errors)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            status, _ = system.soap("device_service", GET_TIME)
            if status == 200:
                break
            time.sleep(0.2)
        self.assertEqual(status, 200, "back within seconds:\n" + system.quilbanod_log())
        self.assertNotEqual(system.quilbanod_pid(), first)
        self.assertIn("starting it again", system.quilbanod_log())

    def test_a_silent_fastcgi_connection_holds_others_up_only_briefly(self):
        system = self.system()
        hold = ("import socket, time\n"
                "s = socket.create_connection(('127.0.0.1', %d))\n"
                "print('connected', flush=True)\n"
                "time.sleep(20)\n" % system.fcgi_port)
        silent = subprocess.Popen(system.in_namespace(["python3", "-c", hold]), stdout=subprocess.PIPE)
        self.addCleanup(silent.wait)
        self.addCleanup(silent.kill)
        self.assertEqual(silent.stdout.readline().strip(), b"connected")
        time.sleep(0.1)
        status, waited = self.timed_time_request(system)
        self.assertEqual(status, 200)
        self.assertLess(waited, 5.0, "not nginx's 60 s")
        status, waited = self.timed_time_request(system)
        self.assertLess(waited, 1.0, "once dropped, the silent connection costs nothing")

    def test_many_clients_with_digests_at_once_all_get_their_answers(self):
        # nginx opens a FastCGI connection per request in flight, from each of its workers,
        # and may send a request on any it keeps: none of them may be dropped under it.
        system = self.system()
        # What the web server logged while the daemon was starting (a connect refused
        # before quilbanod listened) is not the load's.
        log = system.cam.path("/var/log/nginx-error.log")
        logged_before = os.path.getsize(log) if os.path.exists(log) else 0
        clients, requests = 64, 200
        done = system.run(["python3", "http_load.py", str(system.http_port), str(clients), str(requests)],
                          timeout=600)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        found = json.loads(done.stdout.decode().strip().splitlines()[-1])
        self.assertEqual(found["statuses"], {"200": clients * requests}, found["samples"])
        # The web server's own complaints are where a person looks for them.
        errors = system.cam.read_file("/var/log/nginx-error.log")[logged_before:].decode("utf-8", "replace")
        self.assertNotIn("upstream", errors)


if __name__ == "__main__":
    unittest.main()
