"""Many ONVIF clients at once, as NVR software with several cameras' worth of viewers loads one
camera: each client keeps its own HTTP connection and sends a request with a fresh
WS-Security digest after each answer. Run inside the camera's network namespace:

    python3 http_load.py PORT CLIENTS REQUESTS

prints, as one JSON line, how many answers came with each HTTP status (failed exchanges
under "error") and the first few answers that were not 200.
"""

import base64
import collections
import datetime
import http.client
import json
import os
import sys
import threading

from onvif_robustness import digest_envelope

BODY = "<trt:GetProfiles/>"
EXPECTED = b"<trt:Profiles"


def client(port: int, requests: int, statuses: collections.Counter, samples: list, lock: threading.Lock):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(requests):
        created = datetime.datetime.utcnow().strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
        payload = digest_envelope(BODY, os.urandom(16), created).encode()
        try:
            connection.request("POST", "/onvif/Media", payload,
                               {"Content-Type": "application/soap+xml; charset=utf-8"})
            answer = connection.getresponse()
            body = answer.read()
            status = str(answer.status) if answer.status != 200 or EXPECTED in body else "200 without profiles"
        except (OSError, http.client.HTTPException) as error:
            status, body = "error", repr(error).encode()
            connection.close()
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        with lock:
            statuses[status] += 1
            if status != "200" and len(samples) < 5:
                samples.append("%s: %s" % (status, body[:300].decode("utf-8", "replace")))
    connection.close()


def main():
    port, clients, requests = (int(argument) for argument in sys.argv[1:4])
    statuses, samples, lock = collections.Counter(), [], threading.Lock()
    threads = [threading.Thread(target=client, args=(port, requests, statuses, samples, lock))
               for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps({"statuses": statuses, "samples": samples}))


if __name__ == "__main__":
    main()
