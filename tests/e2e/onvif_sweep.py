"""Every operation of the four ONVIF services, straight to quilbanod over one kept FastCGI
connection (no web server in between). Run inside the camera's network namespace:

    python3 onvif_sweep.py PORT WSDL_DIR OUT_DIR

sends each operation's smallest request twice: once naming the camera's own tokens where a
request names one (the profile, its video source and configurations, learnt from
GetProfiles), once naming a token the camera does not have. Each answer goes into OUT_DIR as
a file of its own; OUT_DIR/answers.json lists them: service prefix, operation, run ("own" or
"made-up"), whether the request named a token, the CGI status line and the file name.
"""

import json
import os
import re
import sys

from fastcgi_client import Connection
from onvif_camera import PASSWORD, USER, envelope
from onvif_schemas import SchemaModel

MADE_UP = "NoSuchToken"


def request(body: str) -> bytes:
    return envelope(body, USER, PASSWORD).encode()


def split(answer: bytes):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(), body


class OwnTokens:
    """The camera's tokens by the field that names one and the operation it is sent with."""

    def __init__(self, profiles: bytes):
        text = profiles.decode("utf-8", "replace")
        self.profile = re.search(r'<trt:Profiles token="([^"]+)"', text).group(1)
        self.source = re.search(r"<tt:SourceToken>([^<]+)<", text).group(1)
        self.source_configuration = re.search(r'<tt:VideoSourceConfiguration token="([^"]+)"', text).group(1)
        self.encoder_configuration = re.search(r'<tt:VideoEncoderConfiguration token="([^"]+)"', text).group(1)

    def __call__(self, operation: str, field: str) -> str:
        if field == "ProfileToken":
            return self.profile
        if field in ("VideoSourceToken", "SourceToken"):
            return self.source
        if field == "VideoSourceConfigurationToken" or "VideoSource" in operation and "Configuration" in operation:
            return self.source_configuration
        if "VideoEncoder" in operation:
            return self.encoder_configuration
        return MADE_UP


def main():
    port, wsdl_dir, out_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    model = SchemaModel(wsdl_dir)
    connection = Connection(port)
    own = OwnTokens(split(connection.exchange(request("<trt:GetProfiles/>")))[1])
    answers = []
    for run in ("own", "made-up"):
        for prefix, operation, element in model.operations:
            named = []

            def token(field, operation=operation, named=named):
                named.append(field)
                return own(operation, field) if run == "own" else MADE_UP

            body = model.instance(element, token)
            status, answer = split(connection.exchange(request(body)))
            name = "%s-%s-%s.xml" % (prefix, operation, run)
            with open(os.path.join(out_dir, name), "wb") as f:
                f.write(answer)
            answers.append({"service": prefix, "operation": operation, "run": run, "named_token": bool(named),
                            "status": status, "file": name})
    with open(os.path.join(out_dir, "answers.json"), "w") as f:
        json.dump(answers, f)


if __name__ == "__main__":
    main()
