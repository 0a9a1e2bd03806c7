"""The loopback HTTP server of the instance metadata fake and the fault proxy.

A fake serves on --port, or on --fd: a socket that already listens, handed
down by the test that starts it, so that no port is raced for."""

import socket
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    """The base of a fake's handler: kept-alive connections, no access log."""

    protocol_version = "HTTP/1.1"
    # Each answer leaves in one write, flushed after the request: head and
    # body written apart wait for the client's delayed acknowledgement.
    wbufsize = 1 << 16

    def log_message(self, *args):  # quiet
        pass


def add_options(parser):
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--port", type=int)
    where.add_argument("--fd", type=int, help="a listening socket to serve on")


def serve(args, handler):
    if args.fd is None:
        server = ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    else:
        server = ThreadingHTTPServer(("127.0.0.1", 0), handler, bind_and_activate=False)
        server.socket.close()
        server.socket = socket.socket(fileno=args.fd)
        server.server_address = server.socket.getsockname()
    server.serve_forever()
