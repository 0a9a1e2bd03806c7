#!/usr/bin/env python3
"""Fault-injecting reverse proxy between the AWS layer and moto (loopback only).

    fault_proxy.py --port PORT --upstream http://127.0.0.1:MOTO_PORT
    (or --fd N in place of --port: an inherited listening socket)

Requests pass through unchanged (the Host header too, so that signatures stay
valid), except the calls of an action for which a fault is planned:

- "throttle": the service's throttling answer: EC2 RequestLimitExceeded (503),
  query protocol Throttling (400), S3 SlowDown (503);
- "500": an internal error answer of the service's protocol, status 500;
- "drop": the connection is closed without an answer.

An action is the API name of an EC2/query call ("DescribeVpcs", "AssumeRole")
or "S3:" and the method for S3 ("S3:GET", "S3:PUT", "S3:POST", "S3:DELETE").

Steering (tests only):
- POST /__control {"plan": [{"action", "fault", "count"}]} adds faults for the
  next `count` calls of the action; {"clear": true} forgets plans, the random
  faults and the log.
- POST /__control {"random": {"fault", "rate", "seed", "actions"}}: besides
  the plans, each call answers with `fault` at probability `rate`, drawn from
  a generator seeded with `seed` (the same calls in the same order get the
  same faults); `actions`, when given, limits it to those actions.
  {"random": null} stops it.
- GET /__log: the calls seen, as a list of {"action", "fault", "key"} (fault
  null when the call passed through; key: the access key id that signed it,
  null for an unsigned call).
"""

import argparse
import http.client
import json
import random
import re
import threading
import urllib.parse

import loopback_server

PLANS = {}  # action -> list of faults still to give
RANDOM = None  # {"fault", "rate", "actions", "generator"} while random faults are on
LOG = []
LOCK = threading.Lock()
UPSTREAM = None
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade",
              "proxy-authorization", "proxy-authenticate", "content-length"}

EC2_ERROR = ('<?xml version="1.0" encoding="UTF-8"?><Response><Errors><Error><Code>{code}</Code>'
             '<Message>{message}</Message></Error></Errors><RequestID>fault-proxy</RequestID>'
             '</Response>')
QUERY_ERROR = ('<ErrorResponse><Error><Type>Sender</Type><Code>{code}</Code><Message>{message}'
               '</Message></Error><RequestId>fault-proxy</RequestId></ErrorResponse>')
S3_ERROR = ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code><Message>{message}'
            '</Message><RequestId>fault-proxy</RequestId></Error>')

FAULTS = {
    # protocol -> fault -> (status, code, message)
    "ec2": {"throttle": (503, "RequestLimitExceeded", "Request limit exceeded."),
            "500": (500, "InternalError", "An internal error has occurred")},
    "query": {"throttle": (400, "Throttling", "Rate exceeded"),
              "500": (500, "InternalFailure", "The request processing has failed")},
    "s3": {"throttle": (503, "SlowDown", "Please reduce your request rate."),
           "500": (500, "InternalError", "We encountered an internal error. Please try again.")},
}
TEMPLATES = {"ec2": EC2_ERROR, "query": QUERY_ERROR, "s3": S3_ERROR}


CREDENTIAL = re.compile(r"Credential=([^/,\s]+)/")


def signing_key(headers, path):
    """The access key id of a request's SigV4 signature (header or query)."""
    found = CREDENTIAL.search(headers.get("Authorization") or "")
    if found:
        return found.group(1)
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
    credential = (query.get("X-Amz-Credential") or [""])[0]
    return credential.split("/")[0] or None


def upstream_answer(upstream_url, method, path, headers, body):
    """The answer of `upstream_url` to the request, sent on unchanged (the
    Host header too, so that its signature holds): (status, headers without
    the hop-by-hop ones, body)."""
    upstream = urllib.parse.urlsplit(upstream_url)
    conn = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=60)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            if name.lower() not in HOP_BY_HOP:
                conn.putheader(name, value)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        content = response.read()
        kept = [(n, v) for n, v in response.getheaders() if n.lower() not in HOP_BY_HOP]
        return response.status, kept, content
    finally:
        conn.close()


def random_fault(action):
    """The random fault of this call, if one is drawn (under LOCK)."""
    if RANDOM is None:
        return None
    if RANDOM["actions"] is not None and action not in RANDOM["actions"]:
        return None
    return RANDOM["fault"] if RANDOM["generator"].random() < RANDOM["rate"] else None


def classify(method, path, body):
    """(action, protocol) of a request."""
    fields = {}
    if body:
        try:
            fields = urllib.parse.parse_qs(body.decode("utf-8"))
        except UnicodeDecodeError:
            fields = {}
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
    action = (fields.get("Action") or query.get("Action") or [None])[0]
    if action:
        version = (fields.get("Version") or query.get("Version") or [""])[0]
        return action, ("ec2" if version == "2016-11-15" else "query")
    return f"S3:{method}", "s3"


class Handler(loopback_server.Handler):
    def _reply(self, status, body, content_type="application/json"):
        if not isinstance(body, bytes):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _control(self, body):
        global RANDOM
        payload = json.loads(body or b"{}")
        with LOCK:
            if payload.get("clear"):
                PLANS.clear()
                LOG.clear()
                RANDOM = None
            if "random" in payload:
                chosen = payload["random"]
                RANDOM = None if chosen is None else {
                    "fault": chosen.get("fault", "throttle"), "rate": float(chosen["rate"]),
                    "actions": set(chosen["actions"]) if chosen.get("actions") else None,
                    "generator": random.Random(chosen.get("seed", 0))}
            for plan in payload.get("plan", []):
                PLANS.setdefault(plan["action"], []).extend([plan["fault"]] * plan.get("count", 1))
        return self._reply(200, {"plans": PLANS})

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/__control":
            if self.command == "POST":
                return self._control(body)
            return self._reply(200, {"plans": PLANS})
        if self.path == "/__log":
            with LOCK:
                return self._reply(200, list(LOG))
        action, protocol = classify(self.command, self.path, body)
        with LOCK:
            planned = PLANS.get(action)
            fault = planned.pop(0) if planned else random_fault(action)
            LOG.append({"action": action, "fault": fault,
                        "key": signing_key(self.headers, self.path)})
        if fault == "drop":
            self.close_connection = True
            self.connection.shutdown(2)
            return None
        if fault:
            status, code, message = FAULTS[protocol][fault]
            content = TEMPLATES[protocol].format(code=code, message=message).encode()
            return self._reply(status, content, "text/xml")
        return self._forward(body)

    def _forward(self, body):
        status, headers, content = upstream_answer(UPSTREAM, self.command, self.path,
                                                   self.headers, body)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        self.wfile.write(content)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


def proxy_arguments(parser):
    """The command line of a proxy before moto: where it serves (--port or
    --fd) and where it forwards to (--upstream), besides `parser`'s own."""
    loopback_server.add_options(parser)
    parser.add_argument("--upstream", required=True)
    args = parser.parse_args()
    args.upstream = args.upstream.rstrip("/")
    return args


def main():
    global UPSTREAM
    args = proxy_arguments(argparse.ArgumentParser())
    UPSTREAM = args.upstream
    loopback_server.serve(args, Handler)


if __name__ == "__main__":
    main()
