#!/usr/bin/env python3
"""Instance metadata fake: plain HTTP on loopback, as the EC2 instance metadata
service (IMDS) and the container credentials endpoint answer.

    imds_fake.py --port PORT   (or --fd N: an inherited listening socket)

Paths:
- PUT /latest/api/token (header x-aws-ec2-metadata-token-ttl-seconds): an
  IMDSv2 session token.
- GET /latest/dynamic/instance-identity/document: the identity document.
- GET /latest/meta-data/iam/security-credentials/: the role name;
  GET /latest/meta-data/iam/security-credentials/ROLE: its credentials.
- GET /container/credentials: container credentials (the Authorization
  header must equal container_token when one is set).

Steering (tests only):
- POST /__control with a JSON mapping sets any of: mode, document, role,
  credentials, container_token; the request log is cleared. Modes: "v2"
  (reads need the token; 401 without), "v1" (the token request is refused
  with 403, reads need no token), "optional" (both work), "unanswered" (the
  token request never gets an answer, as a PUT lost one hop too far inside a
  container; reads need no token), "401" and "404" (every request answers
  that status).
- GET /__log: the requests seen since the last control call, as a list of
  {"method", "path", "token"} (token: whether a valid token came with it).
"""

import argparse
import json
import secrets
import threading
import time

import loopback_server

STATE = {
    "mode": "v2",
    "document": {
        "accountId": "123456789012",
        "architecture": "x86_64",
        "availabilityZone": "us-west-2a",
        "imageId": "ami-0123456789abcdef0",
        "instanceId": "i-0123456789abcdef0",
        "instanceType": "t3.micro",
        "pendingTime": "2024-03-05T14:07:09Z",
        "privateIp": "10.0.0.10",
        "region": "us-west-2",
        "version": "2017-09-30",
    },
    "role": "gatewarden-instance",
    "credentials": {
        "Code": "Success",
        "LastUpdated": "2024-03-05T14:07:09Z",
        "Type": "AWS-HMAC",
        "AccessKeyId": "ASIAFAKEINSTANCE",
        "SecretAccessKey": "fake-instance-secret",
        "Token": "fake-instance-token",
        "Expiration": "2099-01-01T00:00:00Z",
    },
    "container_token": None,
}
UNANSWERED_SECONDS = 30
TOKENS = set()
LOG = []
LOCK = threading.Lock()


class Handler(loopback_server.Handler):
    def _send(self, status, body=b"", content_type="text/plain"):
        if isinstance(body, (dict, list)):
            body, content_type = json.dumps(body).encode(), "application/json"
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _record(self):
        token = self.headers.get("x-aws-ec2-metadata-token")
        with LOCK:
            LOG.append({"method": self.command, "path": self.path,
                        "token": bool(token) and token in TOKENS})
        return bool(token) and token in TOKENS

    def do_PUT(self):
        self._body()
        if self.path == "/latest/api/token":
            self._record()
            mode = STATE["mode"]
            if mode in ("401", "404"):
                return self._send(int(mode))
            if mode == "v1":
                return self._send(403)
            if mode == "unanswered":
                # Holds the connection without answering; the client gives up.
                time.sleep(UNANSWERED_SECONDS)
                self.close_connection = True
                return None
            if not self.headers.get("x-aws-ec2-metadata-token-ttl-seconds"):
                return self._send(400)
            token = secrets.token_urlsafe(24)
            with LOCK:
                TOKENS.add(token)
            return self._send(200, token)
        return self._send(404)

    def do_POST(self):
        body = self._body()
        if self.path == "/__control":
            settings = json.loads(body or b"{}")
            with LOCK:
                STATE.update(settings)
                LOG.clear()
            return self._send(200, dict(STATE))
        return self._send(404)

    def do_GET(self):
        if self.path == "/__log":
            with LOCK:
                return self._send(200, list(LOG))
        if self.path == "/__control":
            return self._send(200, dict(STATE))
        if self.path == "/container/credentials":
            self._record()
            expected = STATE["container_token"]
            if expected and self.headers.get("Authorization") != expected:
                return self._send(401, {"message": "bad token"})
            c = STATE["credentials"]
            return self._send(200, {k: c[k] for k in ("AccessKeyId", "SecretAccessKey", "Token",
                                                      "Expiration")})
        has_token = self._record()
        mode = STATE["mode"]
        if mode in ("401", "404"):
            return self._send(int(mode))
        if mode == "v2" and not has_token:
            return self._send(401)
        if self.path == "/latest/dynamic/instance-identity/document":
            return self._send(200, json.dumps(STATE["document"], indent=2), "text/plain")
        prefix = "/latest/meta-data/iam/security-credentials/"
        if self.path == prefix:
            return self._send(200, STATE["role"]) if STATE["role"] else self._send(404)
        if self.path == prefix + (STATE["role"] or ""):
            return self._send(200, json.dumps(STATE["credentials"]), "text/plain")
        return self._send(404)


def main():
    parser = argparse.ArgumentParser()
    loopback_server.add_options(parser)
    args = parser.parse_args()
    loopback_server.serve(args, Handler)


if __name__ == "__main__":
    main()
