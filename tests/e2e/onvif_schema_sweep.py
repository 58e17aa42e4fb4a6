"""Every answer of every ONVIF operation against the services' own schemas, as a client that
loads the WSDLs checks it: each operation with the camera's tokens and with made-up ones,
straight to quilbanod over FastCGI (onvif_sweep.py), then every answer through xmllint at
once. A made-up token gets the fault for it and an operation the camera does not carry out
says so; neither answers a success."""

import json
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from onvif_camera import OnvifTestCase, which
from onvif_schemas import build_schema_set

WSDL_DIR = os.environ.get("ONVIF_WSDL_DIR", str(Path(__file__).resolve().parents[3] / "shared" / "onvif"))

# Writes the camera does carry out, so they answer a success with any valid request.
CARRIED_OUT_WRITES = {("tds", "SetSystemDateAndTime")}
WRITE = re.compile(r"^(Set|Create|Add|Delete|Remove|Start|Stop|Load|Send|Scan|Upgrade|Restore|SystemReboot)")


class SchemaSweep(OnvifTestCase):

    def test_every_answer_validates_and_no_failure_reads_as_success(self):
        if which("xmllint") is None:
            self.skipTest("xmllint is not installed (package libxml2-utils)")
        if not os.path.isdir(os.path.join(WSDL_DIR, "wsdl")):
            self.skipTest("no ONVIF service descriptions in %s" % WSDL_DIR)
        system = self.system()
        work = tempfile.mkdtemp(prefix="onvif-sweep-", dir=system.cam.path("/tmp"))
        schemas, answers_dir = os.path.join(work, "schemas"), os.path.join(work, "answers")
        os.makedirs(answers_dir)
        schema = build_schema_set(WSDL_DIR, schemas)
        done = system.run(["python3", "onvif_sweep.py", str(system.fcgi_port), WSDL_DIR, answers_dir], timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
        with open(os.path.join(answers_dir, "answers.json")) as f:
            answers = json.load(f)
        self.assertEqual(len(answers), 2 * 244, "every operation of the four services, twice")

        files = [os.path.join(answers_dir, a["file"]) for a in answers]
        checked = subprocess.run(["xmllint", "--noout", "--schema", schema] + files, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=120)
        report = checked.stderr.decode("utf-8", "replace")
        self.assertNotIn("failed to compile", report)
        invalid = {}
        for line in report.splitlines():
            found = re.match(r"(.*?\.xml):\d+: .*?: (.*)", line)
            if found:
                invalid.setdefault(os.path.basename(found.group(1)), []).append(found.group(2))
        self.assertEqual(sorted(invalid), [], "answers that do not validate:\n" + "\n".join(
            "%s: %s" % (name, "; ".join(errors)) for name, errors in sorted(invalid.items())))
        self.assertEqual(report.count(" validates"), len(files))

        wrong = []
        for a in answers:
            with open(os.path.join(answers_dir, a["file"]), "rb") as f:
                body = f.read().decode("utf-8", "replace")
            key = (a["service"], a["operation"])
            succeeded = a["status"] == "Status: 200 OK"
            if a["run"] == "made-up" and a["named_token"]:
                if succeeded or not re.search(r"ter:(InvalidArgVal|ActionNotSupported)", body):
                    wrong.append("%s %s with a made-up token: %s" % (key + (a["status"],)))
            elif WRITE.match(a["operation"]) and key not in CARRIED_OUT_WRITES:
                if succeeded or "ter:ActionNotSupported" not in body and "ter:InvalidArgVal" not in body:
                    wrong.append("%s %s, not carried out: %s" % (key + (a["status"],)))
        self.assertEqual(wrong, [], "\n".join(wrong))


if __name__ == "__main__":
    unittest.main()
