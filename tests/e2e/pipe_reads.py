"""Identity registers over the pipe, for every model the firmware serves."""

import os
import unittest

from camera import (GENICAM_DIR, MODELS, MODEL_BY_CODE, REG_FIRMWARE_VERSION, REG_MODEL_NAME,
                    REG_SENSOR_NAME, REG_SERIAL_NUMBER, REG_XML_URL, CameraTestCase, mac_for,
                    text)

SENSOR = "TELEDYNE E2V EMERALD 8M9 [EV2S8M9]"


class IdentityRegisters(CameraTestCase):

    def check_identity(self, cam, model, model_name, serial_prefix):
        pipe = cam.client()
        self.assertEqual(text(pipe.read(REG_FIRMWARE_VERSION, 32)), "1.5.11")
        self.assertEqual(text(pipe.read(REG_MODEL_NAME, 32)), model_name)
        self.assertEqual(text(pipe.read(REG_SENSOR_NAME, 64)), SENSOR)
        # The serial number is the MAC address's last two octets behind a prefix that
        # the address's model octet picks; the 16-byte register is NUL-padded.
        self.assertEqual(pipe.read(REG_SERIAL_NUMBER, 16),
                         (serial_prefix + "AB0C").encode().ljust(16, b"\0"))
        archive = os.path.join(GENICAM_DIR, model.archive)
        if not os.path.isfile(archive):
            self.skipTest("GenICam archive %s not built" % archive)
        self.assertEqual(text(pipe.read(REG_XML_URL, 512)),
                         "local:%s;40000000;%x" % (model.archive, os.path.getsize(archive)))

    def test_model_from_mac_address(self):
        for model in MODELS:
            with self.subTest(model=model.name):
                cam = self.started(model.code)
                self.check_identity(cam, model, model.model_name, model.serial_prefix)
                cam.stop()

    def test_variant_128_selects_the_E_names(self):
        for code in "PQ":
            model = MODEL_BY_CODE[code]
            with self.subTest(model=model.name):
                cam = self.started(code, mac=mac_for(code, 0x80))
                self.check_identity(cam, model, model.model_name + "-E", model.serial_prefix)
                cam.stop()

    def test_model_option_overrides_the_mac_address(self):
        # The camera's MAC address says 'P'; the option makes it the dual GigE Vision
        # model, but the serial number still follows the address.
        cam = self.started("P", "--model", "Vorkan7-DUAL-GEV")
        dual = MODEL_BY_CODE["R"]
        self.check_identity(cam, dual, dual.model_name, "Q5SE")
        self.assertIn("model : Vorkan7-DUAL-GEV", cam.output)
        cam.stop()

    def test_unknown_model_name_is_ignored(self):
        # A name outside the table leaves the MAC address's model in force.
        cam = self.started("Q", "--model", "Vorkan9")
        zoom = MODEL_BY_CODE["Q"]
        self.check_identity(cam, zoom, zoom.model_name, zoom.serial_prefix)
        cam.stop()


if __name__ == "__main__":
    unittest.main()
