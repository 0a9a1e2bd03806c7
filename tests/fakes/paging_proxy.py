#!/usr/bin/env python3
"""Reverse proxy between the AWS layer and moto that answers listings a page
at a time, as AWS may (loopback only).

    paging_proxy.py --port PORT --upstream http://127.0.0.1:MOTO_PORT [--page-size N]
    (or --fd N in place of --port: an inherited listening socket)

AWS may answer a listing with part of its records and a token for the rest,
which the client sends back to get the next page; moto answers every listing
whole. Here:

- an EC2 Describe call of an operation AWS pages (DescribeRouteTables,
  DescribeSubnets, DescribeNatGateways, DescribeVpcs, DescribeVpcEndpoints)
  goes to moto unchanged, so that moto checks its signature. Of moto's answer
  the proxy sends the first page of `page_size` records with a nextToken and
  keeps the rest; S3 ListObjectsV2 likewise, with IsTruncated and a
  NextContinuationToken;
- a request that carries one of the proxy's tokens (NextToken, S3's
  continuation-token) cannot go to moto, which knows no such token: the proxy
  answers it from what it kept. It must be the first request again with the
  token added, signed with the same access key; a token of another request,
  or one the proxy never gave, is refused as AWS refuses it;
- with "empty_first" the first page holds no record at all, only the token, as
  AWS may answer a filtered listing;
- everything else passes through unchanged (the Host header too, so that
  signatures hold).

Steering (tests only):
- POST /__control {"page_size": N, "empty_first": bool} sets how listings are
  cut; {"clear": true} forgets the listings and the log.
- GET /__log: one entry per listing cut into pages, in order: {"action",
  "records", "pages", "read"} ("read": how many of its pages were asked for,
  the first included).
"""

import argparse
import json
import secrets
import threading
import urllib.parse
import xml.etree.ElementTree as ET

import fault_proxy
import loopback_server

# The EC2 operations AWS answers in pages, and the list each reply holds.
EC2_LISTS = {
    "DescribeRouteTables": "routeTableSet",
    "DescribeSubnets": "subnetSet",
    "DescribeNatGateways": "natGatewaySet",
    "DescribeVpcs": "vpcSet",
    "DescribeVpcEndpoints": "vpcEndpointSet",
}
S3_LIST = "S3:ListObjectsV2"

SETTINGS = {"page_size": 1, "empty_first": False}
LISTINGS = []  # every listing cut into pages, in order
TOKENS = {}  # token -> (listing, page index)
LOCK = threading.Lock()
UPSTREAM = None

EC2_ERROR = ('<?xml version="1.0" encoding="UTF-8"?><Response><Errors><Error><Code>{code}</Code>'
             '<Message>{message}</Message></Error></Errors><RequestID>paging-proxy</RequestID>'
             '</Response>')
S3_ERROR = ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code><Message>{message}'
            '</Message><RequestId>paging-proxy</RequestId></Error>')


def namespace_of(root):
    return root.tag[1:root.tag.index("}")] if root.tag.startswith("{") else ""


def qualified(namespace, name):
    return "{%s}%s" % (namespace, name) if namespace else name


def xml_text(root):
    namespace = namespace_of(root)
    options = {"default_namespace": namespace} if namespace else {}
    return b'<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, **options)


class Listing:
    """One listing as moto answered it: the reply without its records, the
    records, and how the proxy cut them into pages."""

    def __init__(self, action, request, key, root, records):
        self.action = action
        self.request = request  # the request's parameters, without the token
        self.key = key  # the access key that signed it
        self.shell = ET.tostring(root)
        self.records = [ET.tostring(record) for record in records]
        first = 0 if SETTINGS["empty_first"] else SETTINGS["page_size"]
        size = max(1, SETTINGS["page_size"])
        self.pages = [(0, first)]
        while self.pages[-1][1] < len(self.records):
            start = self.pages[-1][1]
            self.pages.append((start, min(len(self.records), start + size)))
        self.tokens = ["gwpage-" + secrets.token_hex(8) for _ in self.pages[1:]] + [None]
        self.read = set()

    def cut(self):
        return len(self.pages) > 1

    def page(self, index):
        """The reply of page `index`."""
        self.read.add(index)
        root = ET.fromstring(self.shell)
        start, end = self.pages[index]
        records = [ET.fromstring(r) for r in self.records[start:end]]
        token = self.tokens[index]
        if self.action == S3_LIST:
            s3_page(root, records, token, self.tokens[index - 1] if index else None)
        else:
            ec2_page(root, EC2_LISTS[self.action], records, token)
        return xml_text(root)

    def entry(self):
        return {"action": self.action, "records": len(self.records), "pages": len(self.pages),
                "read": len(self.read)}


def ec2_records(root, list_name):
    found = root.find(qualified(namespace_of(root), list_name))
    if found is None:
        return None
    records = list(found)
    for record in records:
        found.remove(record)
    return records


def ec2_page(root, list_name, records, token):
    namespace = namespace_of(root)
    listed = root.find(qualified(namespace, list_name))
    listed.extend(records)
    if token:
        ET.SubElement(root, qualified(namespace, "nextToken")).text = token


def s3_records(root):
    records = root.findall(qualified(namespace_of(root), "Contents"))
    for record in records:
        root.remove(record)
    return records


def s3_page(root, records, token, asked_with):
    namespace = namespace_of(root)

    def member(name):
        found = root.find(qualified(namespace, name))
        return found if found is not None else ET.SubElement(root, qualified(namespace, name))

    for name in ("NextContinuationToken", "ContinuationToken"):
        for old in root.findall(qualified(namespace, name)):
            root.remove(old)
    root.extend(records)
    member("KeyCount").text = str(len(records))
    member("IsTruncated").text = "true" if token else "false"
    if asked_with:
        ET.SubElement(root, qualified(namespace, "ContinuationToken")).text = asked_with
    if token:
        ET.SubElement(root, qualified(namespace, "NextContinuationToken")).text = token


class Handler(loopback_server.Handler):
    def _send(self, status, content, content_type="text/xml", headers=()):
        self.send_response(status)
        sent = {name.lower() for name, _ in headers}
        for name, value in headers:
            self.send_header(name, value)
        if "content-type" not in sent:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(content)

    def _refuse(self, s3, code, message):
        template = S3_ERROR if s3 else EC2_ERROR
        return self._send(400, template.format(code=code, message=message).encode())

    def _control(self, body):
        payload = json.loads(body or b"{}")
        with LOCK:
            if payload.get("clear"):
                LISTINGS.clear()
                TOKENS.clear()
            for name in ("page_size", "empty_first"):
                if name in payload:
                    SETTINGS[name] = payload[name]
            answer = dict(SETTINGS)
        return self._send(200, json.dumps(answer).encode(), "application/json")

    def _request(self, body):
        """(action, parameters without the token, the token, whether S3)."""
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qsl(split.query, keep_blank_values=True)
        if dict(query).get("list-type") == "2" and self.command == "GET":
            token = dict(query).get("continuation-token")
            rest = sorted((k, v) for k, v in query if k != "continuation-token")
            return S3_LIST, [split.path] + rest, token, True
        action, protocol = fault_proxy.classify(self.command, self.path, body)
        if protocol != "ec2" or action not in EC2_LISTS:
            return None, None, None, False
        fields = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True)
        token = dict(fields).get("NextToken")
        return action, sorted((k, v) for k, v in fields if k != "NextToken"), token, False

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/__control":
            return self._control(body if self.command == "POST" else b"{}")
        if self.path == "/__log":
            with LOCK:
                entries = [listing.entry() for listing in LISTINGS]
            return self._send(200, json.dumps(entries).encode(), "application/json")
        action, request, token, s3 = self._request(body)
        key = fault_proxy.signing_key(self.headers, self.path)
        if token is not None:
            return self._next_page(action, request, token, key, s3)
        status, headers, content = fault_proxy.upstream_answer(UPSTREAM, self.command, self.path,
                                                               self.headers, body)
        if action is not None and status == 200:
            content = self._first_page(action, request, key, content) or content
        return self._send(status, content, headers=headers)

    def _first_page(self, action, request, key, content):
        """The first page of moto's answer, or None when it stays whole."""
        root = ET.fromstring(content)
        records = s3_records(root) if action == S3_LIST else ec2_records(root, EC2_LISTS[action])
        if not records:
            return None
        with LOCK:
            listing = Listing(action, request, key, root, records)
            if not listing.cut():
                return None
            LISTINGS.append(listing)
            for index, token in enumerate(listing.tokens[:-1]):
                TOKENS[token] = (listing, index + 1)
            return listing.page(0)

    def _next_page(self, action, request, token, key, s3):
        with LOCK:
            found = TOKENS.get(token)
            if found is None:
                return self._refuse(s3, "InvalidPaginationToken",
                                    "The pagination token %s is not valid" % token)
            listing, index = found
            if listing.action != action or listing.request != request or listing.key != key:
                return self._refuse(s3, "InvalidParameterValue",
                                    "The pagination token %s was given to another request"
                                    % token)
            return self._send(200, listing.page(index))

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


def main():
    global UPSTREAM
    parser = argparse.ArgumentParser()
    parser.add_argument("--page-size", type=int, default=1)
    args = fault_proxy.proxy_arguments(parser)
    UPSTREAM, SETTINGS["page_size"] = args.upstream, args.page_size
    loopback_server.serve(args, Handler)


if __name__ == "__main__":
    main()
