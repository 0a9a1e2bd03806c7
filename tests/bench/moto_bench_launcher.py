"""moto for the benchmark: the end-to-end tests' launcher (its corrections to
moto included) plus two calls that save and load the whole service state, so
that a seeded VPC is made once, cached in a file and given to each client
unchanged:

- POST /__bench/save?path=FILE   writes the state of every service to FILE
- POST /__bench/load?path=FILE   replaces the state of every service by FILE's

Only the benchmark starts it, on a loopback socket it inherits (--listen-fd).
"""

import os
import pickle
import signal
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "gwtest"))
import moto_launcher  # noqa: E402

SERVICES = ("ec2", "iam", "sts", "s3", "cloudwatch")


def _state_call(environ, start_response):
    from moto.backends import get_backend

    query = urllib.parse.parse_qs(environ.get("QUERY_STRING", ""))
    path = query["path"][0]
    if environ["PATH_INFO"] == "/__bench/save":
        with open(path + ".tmp", "wb") as out:
            pickle.dump({name: dict(get_backend(name)) for name in SERVICES}, out)
        os.replace(path + ".tmp", path)
    else:
        with open(path, "rb") as f:
            state = pickle.load(f)
        for name, accounts in state.items():
            backend = get_backend(name)
            backend.clear()
            backend.update(accounts)
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"ok"]


def main():
    argv = sys.argv[1:]
    fd = int(argv[argv.index("--listen-fd") + 1])
    for patch in (moto_launcher._patch_nat_gateways, moto_launcher._patch_unassociated_addresses,
                  moto_launcher._patch_account_attributes,
                  moto_launcher._patch_vgw_route_propagation, moto_launcher._patch_signed_path):
        patch()
    from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
    from werkzeug.serving import make_server

    moto_app = DomainDispatcherApplication(create_backend_app)

    def app(environ, start_response):
        if environ.get("PATH_INFO", "").startswith("/__bench/"):
            return _state_call(environ, start_response)
        return moto_app(environ, start_response)

    server = make_server("127.0.0.1", 0, app, threaded=True, fd=fd)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
