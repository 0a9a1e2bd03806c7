"""The boto3 side of the benchmark: sends, in order, the calls of a JSON file
that the benchmark translated from gatewarden's recorded requests.

    boto3_replay.py CALLS.json   (AWS_ENDPOINT_URL and the key in the environment)

Each call is {"service", "operation", "params"}; S3 calls carry a body as
"body_hex" where the request had one. Service errors are expected where
gatewarden met them too, so they are counted, not raised.
"""

import json
import os
import sys


def main():
    import boto3
    from botocore.config import Config
    from botocore.exceptions import ClientError
    from botocore.handlers import add_expect_header

    with open(sys.argv[1]) as f:
        calls = json.load(f)
    session = boto3.Session(region_name=os.environ.get("AWS_DEFAULT_REGION", "us-east-1"))
    config = Config(retries={"max_attempts": 1, "mode": "standard"}, s3={"addressing_style": "path"},
                    request_checksum_calculation="when_required",
                    response_checksum_validation="when_required")
    clients = {}
    methods = {}
    errors = 0
    for call in calls:
        service = call["service"]
        if service not in clients:
            clients[service] = session.client(service, config=config)
            # gatewarden sends its uploads without "Expect: 100-continue"; boto3 would add it
            # and wait a second for an interim answer moto never sends before the body.
            clients[service].meta.events.unregister("before-call.s3", add_expect_header)
            methods[service] = {api: name for name, api
                                in clients[service].meta.method_to_api_mapping.items()}
        client = clients[service]
        params = dict(call["params"])
        if "body_hex" in call:
            params["Body"] = bytes.fromhex(call["body_hex"])
        try:
            reply = getattr(client, methods[service][call["operation"]])(**params)
            if "Body" in reply and hasattr(reply["Body"], "read"):
                reply["Body"].read()
        except ClientError:
            errors += 1
    print(json.dumps({"calls": len(calls), "errors": errors}))


if __name__ == "__main__":
    main()
