"""An ONVIF client (the npm `onvif` package) against the running camera: it logs in, reads
the device information and the profiles with their live stream settings, and gets the
RTSP addresses, all through nginx and quilbanod from dexmoreld2's registers."""

import json
import re
import shutil
import time
import unittest

from camera import text
from onvif_camera import (OnvifTestCase, PASSWORD, REG_ACQUISITION_START, REG_SERIAL_NUMBER,
                          REG_STREAM_ENCODE_TYPE, REG_STREAM_HEIGHT, REG_STREAM_RESOLUTION,
                          REG_STREAM_WIDTH, RESOLUTION_1080P, USER, u32)

ENCODING_V1 = {1: "H264", 2: "H264", 4: "JPEG"}
ENCODING_V2 = {1: "H264", 2: "H265", 4: "JPEG"}


class OnvifClient(OnvifTestCase):

    def live_stream(self, system, index):
        """(width, height, codec) of a stream as the pipe reports it."""
        step = 0x100 * index
        return (system.pipe.read_u32(REG_STREAM_WIDTH + step), system.pipe.read_u32(REG_STREAM_HEIGHT + step),
                system.pipe.read_u32(REG_STREAM_ENCODE_TYPE + step))

    def test_client_connects_and_reads_live_values(self):
        system = self.system()
        serial = text(system.pipe.read(REG_SERIAL_NUMBER, 32))
        streams = [self.live_stream(system, i) for i in (0, 1)]
        self.assertTrue(serial, "the daemon has a serial number")

        seen = system.onvif_client("summary")
        self.assertNotIn("connectError", seen, seen)
        self.assertEqual(seen["services"][:4], [
            "http://www.onvif.org/ver10/device/wsdl", "http://www.onvif.org/ver10/media/wsdl",
            "http://www.onvif.org/ver20/media/wsdl", "http://www.onvif.org/ver10/deviceIO/wsdl"])
        self.assertTrue(seen["media2"])
        self.assertEqual(seen["activeProfile"], "Stream1")

        info = seen["deviceInformation"]
        self.assertEqual(info["manufacturer"], "MARQUEL")
        self.assertEqual(info["model"], "Vorkan7-42QX")
        self.assertEqual(info["serialNumber"], serial)
        self.assertRegex(info["hardwareId"], r"^\{C22B3928-B884-47E5-9A15-[0-9A-F]{12}\}$")

        for key, encodings in (("media2Profiles", ENCODING_V2), ("mediaProfiles", ENCODING_V1)):
            with self.subTest(service=key):
                profiles = seen[key]
                self.assertEqual([p["token"] for p in profiles], ["Stream1", "Stream2"], profiles)
                for profile, (width, height, codec) in zip(profiles, streams):
                    self.assertEqual(profile["sourceToken"], "VideoSource1")
                    self.assertEqual((int(profile["width"]), int(profile["height"])), (width, height))
                    self.assertEqual(profile["encoding"], encodings.get(codec, ""))
        for key in ("media2Uris", "mediaUris"):
            self.assertEqual(seen[key], {"Stream1": "rtsp://127.0.0.1/stream1",
                                         "Stream2": "rtsp://127.0.0.1/stream2"}, key)
        self.assertEqual(seen["videoSources"], ["VideoSource1"])

    def test_a_new_stream_format_shows_in_the_profiles(self):
        system = self.system()
        before = system.onvif_client("summary")["media2Profiles"][0]
        system.pipe.write(REG_STREAM_RESOLUTION, u32(RESOLUTION_1080P))
        # The acquisition start applies the new format with a run of encoder commands: give
        # it the time a loaded machine needs.
        system.pipe.write(REG_ACQUISITION_START, u32(1), timeout=30)
        width, height, _ = self.live_stream(system, 0)
        self.assertEqual((width, height), (1920, 1080), "the daemon took the new format")
        self.assertNotEqual((int(before["width"]), int(before["height"])), (1920, 1080))

        after = system.onvif_client("summary")
        self.assertNotIn("connectError", after, after)
        for key in ("media2Profiles", "mediaProfiles"):
            first = after[key][0]
            self.assertEqual((int(first["width"]), int(first["height"])), (1920, 1080), key)

    @unittest.skipUnless(shutil.which("ffprobe"), "ffprobe is not installed")
    def test_the_stream_address_a_client_gets_plays(self):
        system = self.system()
        if not system.namespaced:
            self.skipTest("the RTSP port is the camera's own only in its private namespace")
        seen = system.onvif_client("summary")
        uri = seen["media2Uris"]["Stream2"]
        profile = seen["media2Profiles"][1]
        # The factory set's second stream, as GetProfiles names it, is what the address serves.
        self.assertEqual((profile["encoding"], int(profile["width"]), int(profile["height"])),
                         ("H264", 720, 480))
        probe = None
        for _ in range(3):  # the stream's first key frame can take a moment on a busy host
            done = system.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                               "-show_entries", "stream=codec_name,width,height", "-of", "json", uri],
                              timeout=30)
            streams = json.loads(done.stdout or b"{}").get("streams", [])
            if done.returncode == 0 and streams:
                probe = streams[0]
                break
            time.sleep(1)
        self.assertIsNotNone(probe, "%s did not play: %s" % (uri, done.stderr.decode(errors="replace")))
        self.assertEqual((probe["codec_name"], probe["width"], probe["height"]), ("h264", 720, 480))

    def test_without_credentials_only_pre_authentication_operations_answer(self):
        system = self.system()
        seen = system.onvif_client("anonymous", "-", "-")
        self.assertNotIn("error", seen["systemDateAndTime"] if isinstance(seen["systemDateAndTime"], dict) else {})
        self.assertEqual(seen["capabilitiesDevice"], "http://127.0.0.1:%d/onvif/device_service" % system.http_port)
        self.assertIn("error", seen["profiles"])
        self.assertIn("Sender not Authorized", seen["profiles"]["error"])

        wrong = system.onvif_client("summary", USER, PASSWORD + "x")
        self.assertIn("error", wrong["deviceInformation"])

    def test_a_clock_set_an_hour_ahead_does_not_stop_logins(self):
        system = self.system()
        ahead = time.gmtime(time.time() + 3600)
        body = ("<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType>"
                "<tds:DaylightSavings>false</tds:DaylightSavings><tds:UTCDateTime>"
                "<tt:Time><tt:Hour>%d</tt:Hour><tt:Minute>%d</tt:Minute><tt:Second>%d</tt:Second></tt:Time>"
                "<tt:Date><tt:Year>%d</tt:Year><tt:Month>%d</tt:Month><tt:Day>%d</tt:Day></tt:Date>"
                "</tds:UTCDateTime></tds:SetSystemDateAndTime>"
                % (ahead.tm_hour, ahead.tm_min, ahead.tm_sec, ahead.tm_year, ahead.tm_mon, ahead.tm_mday))
        status, answer = system.soap("device_service", body, USER, PASSWORD)
        self.assertEqual(status, 200, answer)
        # Recorded in the sandbox; the machine's clock never moves.
        self.assertIn("set ", system.cam.read_file("/var/log/clock.log").decode())

        _, now = system.soap("device_service", "<tds:GetSystemDateAndTime/>")
        self.assertIn("<tt:Hour>%d</tt:Hour>" % ahead.tm_hour, now)
        seen = system.onvif_client("summary")
        self.assertNotIn("connectError", seen)
        self.assertEqual(seen["deviceInformation"]["manufacturer"], "MARQUEL")

    def test_a_profile_token_answers_that_profile_alone(self):
        system = self.system()
        for token in ("Stream1", "Stream2"):
            with self.subTest(token=token):
                status, answer = system.soap("Media2", "<tr2:GetProfiles><tr2:Token>%s</tr2:Token></tr2:GetProfiles>"
                                             % token, USER, PASSWORD)
                self.assertEqual(status, 200, answer)
                self.assertEqual(re.findall(r'<tr2:Profiles [^>]*token="([^"]*)"', answer), [token])
                for operation, configuration in (("GetVideoEncoderConfigurations", token + "_VideoEncoder2Config"),
                                                 ("GetVideoSourceConfigurations",
                                                  "VideoSource1_%s_VideoSourceConfig" % token)):
                    status, answer = system.soap("Media2", "<tr2:%s><tr2:ProfileToken>%s</tr2:ProfileToken></tr2:%s>"
                                                 % (operation, token, operation), USER, PASSWORD)
                    self.assertEqual(status, 200, answer)
                    self.assertEqual(re.findall(r'<tr2:Configurations [^>]*token="([^"]*)"', answer),
                                     [configuration], operation)
        for body, detail in (("<tr2:GetProfiles><tr2:Token>Stream7</tr2:Token></tr2:GetProfiles>", "ter:NoProfile"),
                             ("<tr2:GetVideoEncoderConfigurations><tr2:ConfigurationToken>Made-up</tr2:ConfigurationToken>"
                              "</tr2:GetVideoEncoderConfigurations>", "ter:NoConfig"),
                             ("<tr2:GetVideoSourceConfigurations><tr2:ProfileToken>Stream7</tr2:ProfileToken>"
                              "</tr2:GetVideoSourceConfigurations>", "ter:NoProfile")):
            with self.subTest(body=body):
                status, answer = system.soap("Media2", body, USER, PASSWORD)
                self.assertNotEqual(status, 200, answer)
                self.assertIn("ter:InvalidArgVal", answer)
                self.assertIn(detail, answer)

    @unittest.skipUnless(shutil.which("ffprobe"), "ffprobe is not installed")
    def test_gov_length_is_the_key_frame_interval_the_stream_shows(self):
        system = self.system()
        if not system.namespaced:
            self.skipTest("the RTSP port is the camera's own only in its private namespace")
        _, media = system.soap("Media", "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>"
                                        "Stream2_VideoEncoderConfig</trt:ConfigurationToken>"
                                        "</trt:GetVideoEncoderConfiguration>", USER, PASSWORD)
        _, media2 = system.soap("Media2", "<tr2:GetVideoEncoderConfigurations><tr2:ProfileToken>Stream2"
                                          "</tr2:ProfileToken></tr2:GetVideoEncoderConfigurations>", USER, PASSWORD)
        v1 = re.findall(r"<tt:GovLength>(\d+)</tt:GovLength>", media)
        v2 = re.findall(r'GovLength="(\d+)"', media2)
        self.assertEqual(len(v1), 1, media)
        self.assertEqual(v1, v2, "one encoder, one reading")

        # Four seconds of the stream: the frames from one key frame to the next.
        uri = "rtsp://127.0.0.1/stream2"
        intervals = []
        for _ in range(3):  # the first key frame can take a moment on a busy host
            done = system.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0",
                               "-read_intervals", "%+4", "-show_entries", "frame=key_frame", "-of", "csv=p=0", uri],
                              timeout=30)
            lines = [line.strip().rstrip(",") for line in done.stdout.decode(errors="replace").splitlines()]
            flags = [line for line in lines if line in ("0", "1")]  # frames only, no side data
            keys = [i for i, flag in enumerate(flags) if flag == "1"]
            intervals = [b - a for a, b in zip(keys, keys[1:])]
            if done.returncode == 0 and intervals:
                break
            time.sleep(1)
        self.assertTrue(intervals, "no two key frames in four seconds of %s: %s" % (uri, done.stderr.decode(errors="replace")))
        self.assertEqual(set(intervals), {int(v1[0])}, "key frames every %s frames" % intervals)


if __name__ == "__main__":
    unittest.main()
