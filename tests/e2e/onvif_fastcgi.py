"""quilbanod as a FastCGI responder: its answers straight over FastCGI (cgi-fcgi) and
through nginx (curl), its error paths, and a device-control daemon that is gone or silent."""

import json
import os
import signal
import subprocess
import time
import unittest

from onvif_camera import OnvifTestCase, PASSWORD, QUILBANOD_BIN, USER, which


class FastCgiResponder(OnvifTestCase):

    def test_answers_in_cgi_form_over_fastcgi(self):
        system = self.system()
        if which("cgi-fcgi") is None:
            self.skipTest("cgi-fcgi is not installed (package libfcgi-bin)")
        answer = system.fastcgi("<tds:GetSystemDateAndTime/>")
        self.assertTrue(answer.startswith("Status: 200 OK\r\n"), answer[:200])
        self.assertIn("<tds:GetSystemDateAndTimeResponse>", answer)
        refused = system.fastcgi("<trt:GetProfiles/>")
        self.assertTrue(refused.startswith("Status: 400"), refused[:200])
        self.assertIn("ter:NotAuthorized", refused)
        allowed = system.fastcgi("<trt:GetProfiles/>", USER, PASSWORD)
        self.assertIn("<trt:Profiles token=\"Stream1\"", allowed)

    def test_kept_connections_are_served_in_turn_and_an_idle_one_holds_nobody_up(self):
        system = self.system()
        done = system.run(["python3", "fastcgi_client.py", str(system.fcgi_port)], timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        found = json.loads(done.stdout.decode().strip().splitlines()[-1])
        for status, seconds in found["answers"]:
            self.assertEqual(status, "Status: 200 OK", found)
            # Not the silence bound: the other connection, open and idle, is not waited on.
            self.assertLess(seconds, 0.5, found)
        self.assertTrue(found["kept_open"], "a connection the web server keeps stays open")
        self.assertTrue(found["unkept_closed"], "one it does not keep is closed after its answer")

    def test_a_request_it_cannot_take_gets_one_answer_and_its_connection_serves_on(self):
        system = self.system()
        done = system.run(["python3", "fastcgi_client.py", str(system.fcgi_port), "refused"], timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        found = json.loads(done.stdout.decode().strip().splitlines()[-1])
        for name, answers in found.items():
            with self.subTest(name):
                self.assertIsInstance(answers, list, "the connection broke: %s" % answers)
                refused, following = answers
                self.assertEqual(len(refused), 1, "one answer: %s" % refused)
                self.assertNotEqual(refused[0], "Status: 200 OK")
                self.assertEqual(following, ["Status: 200 OK"], "the next request on it is served")

    def test_error_paths_through_nginx(self):
        system = self.system()
        status, body = system.soap("device_service", "", method="GET")
        self.assertGreaterEqual(status, 400, body)
        self.assertNotIn("Device:", system.quilbanod_log().split("GetSystemDateAndTime")[-1])

        status, body = system.soap("device_service", "<tds:NoSuchOperation/>", USER, PASSWORD)
        self.assertEqual(status, 400, body)
        self.assertIn("not implemented", body)
        self.assertIn("Unknown service", system.quilbanod_log())

        status, body = system.soap("Media2", "<tr2:GetAudioEncoderConfigurations/>", USER, PASSWORD)
        self.assertEqual(status, 500, body)
        self.assertIn("ter:AudioNotSupported", body)
        self.assertIn('xmlns:ter="http://www.onvif.org/ver10/error"', body)

        status, body = system.soap("Media", "<trt:GetStreamUri><trt:ProfileToken>Stream1</trt:ProfileToken>"
                                            "</trt:GetStreamUri>", USER, PASSWORD)
        self.assertEqual(status, 200, body)
        self.assertIn("<tt:Uri>rtsp://127.0.0.1/stream1</tt:Uri>", body)

    def test_passwords_stay_out_of_answers_and_logs(self):
        system = self.system()
        status, body = system.soap("device_service", "<tds:GetUsers/>", USER, PASSWORD)
        self.assertEqual(status, 200, body)
        self.assertIn("<tt:Username>vidov</tt:Username>", body)
        self.assertNotIn("Password", body)
        self.assertNotIn("<SOAP-ENV:Header>", body)
        system.soap("device_service", "<tds:GetUsers/>", USER, "guess-" + PASSWORD)
        log = system.quilbanod_log()
        self.assertNotIn("guess-", log)
        self.assertNotIn("UsernameToken", log)

    def test_a_missing_device_daemon_gives_a_receiver_fault_at_once(self):
        # Zeros and an empty serial number would pass for the camera's own values.
        system = self.system()
        system.cam.stop()
        started = time.monotonic()
        for service, body in (("device_service", "<tds:GetDeviceInformation/>"), ("Media", "<trt:GetProfiles/>")):
            status, answer = system.soap(service, body, USER, PASSWORD)
            self.assertEqual(status, 500, answer)
            self.assertIn("<SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>", answer)
            self.assertNotIn("Response>", answer)
        self.assertLess(time.monotonic() - started, 5)

    def test_a_silent_device_daemon_delays_but_never_hangs(self):
        system = self.system(start_quilbanod=False)
        system.start_quilbanod(QUILBANOD_PIPE_TIMEOUT_MS="300")
        os.kill(system.cam.process.pid, signal.SIGSTOP)
        try:
            started = time.monotonic()
            status, body = system.soap("Media", "<trt:GetProfiles/>", USER, PASSWORD)
            waited = time.monotonic() - started
        finally:
            os.kill(system.cam.process.pid, signal.SIGCONT)
        self.assertEqual(status, 500, body)
        self.assertIn("<SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>", body)
        self.assertLess(waited, 10, "ten reads, each bounded by the reply timeout")
        status, body = system.soap("Media", "<trt:GetProfiles/>", USER, PASSWORD)
        self.assertEqual(status, 200, body)
        self.assertNotIn('width="0"', body, "answers come again once the daemon runs")


class WithoutFastCgiSocket(unittest.TestCase):

    def test_quilbanod_started_without_a_listening_socket_exits_instead_of_spinning(self):
        if not os.access(QUILBANOD_BIN, os.X_OK):
            self.skipTest("quilbanod not built: %s" % QUILBANOD_BIN)
        root = subprocess.run(["mktemp", "-d", "/tmp/cam.XXXXXX"], stdout=subprocess.PIPE, text=True).stdout.strip()
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        os.makedirs(root + "/tmp")
        env = dict(os.environ, CAMERA_ROOT=root, QUILBANOD_INTERFACE="lo")
        before = os.times()
        done = subprocess.run([QUILBANOD_BIN], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, timeout=30)
        after = os.times()
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(b"not started as a FastCGI responder", done.stderr)
        self.assertLess((after.children_user - before.children_user) + (after.children_system - before.children_system), 2)


if __name__ == "__main__":
    unittest.main()
