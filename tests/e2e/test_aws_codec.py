"""The layer's EC2 and query codecs against botocore's own serializers and
parsers, for every operation the tool uses.

Requests are built from the input shapes of botocore's models (every member,
lists of two, nested structures; then empty lists) and serialized by both;
replies are made from the output shapes (every member with lists of two; then
empty lists and no scalars) and parsed by both; error replies of each protocol
are read by both. No server is needed: the aws_call driver runs the codec alone.
"""

import datetime
import json
import unittest
import urllib.parse

import gwtest

OPERATIONS = {
    "ec2": ["AllocateAddress", "AssociateRouteTable", "CreateNatGateway", "CreateRoute",
            "CreateRouteTable", "CreateTags", "DeleteNatGateway", "DeleteRoute",
            "DeleteRouteTable", "DescribeAccountAttributes", "DescribeAddresses",
            "DescribeNatGateways", "DescribeRouteTables", "DescribeSubnets",
            "DescribeVpcEndpoints", "DescribeVpcs", "DisableVgwRoutePropagation",
            "DisassociateRouteTable", "ReplaceRoute", "ReplaceRouteTableAssociation"],
    "sts": ["AssumeRole"],
    "cloudwatch": ["GetMetricStatistics"],
}
# Texts that encodings get wrong: blanks, reserved and non-ASCII characters.
TEXTS = ["vpc-1", "a b", "\u00fc+/=&?~*'()", "x.y_z-1"]
MAX_DEPTH = 6


def protocol(service, model):
    # CloudWatch's newer protocols are not used: the layer speaks query to it.
    return "query" if service == "cloudwatch" else model.metadata["protocol"]


class RequestMaker:
    """Request parameters from an input shape, the same on every run."""

    def __init__(self, empty_lists):
        self.empty_lists = empty_lists
        self.count = 0

    def value(self, shape, depth=0):
        self.count += 1
        kind = shape.type_name
        if kind == "structure":
            return {name: self.value(member, depth + 1) for name, member in shape.members.items()
                    if depth < MAX_DEPTH or name in shape.required_members}
        if kind == "list":
            if self.empty_lists and shape.metadata.get("min", 0) == 0:
                return []
            return [self.value(shape.member, depth + 1) for _ in range(2)]
        if kind == "map":
            return {f"k{i}": self.value(shape.value, depth + 1) for i in range(2)}
        if kind == "string":
            if shape.enum:
                return shape.enum[self.count % len(shape.enum)]
            text = TEXTS[self.count % len(TEXTS)]
            low, high = shape.metadata.get("min", 0), shape.metadata.get("max", 1 << 20)
            return (text + "y" * low)[:max(low, min(high, len(text)))]
        if kind in ("integer", "long"):
            return max(shape.metadata.get("min", 0), 900 + self.count % 7)
        if kind == "boolean":
            return self.count % 2 == 0
        if kind in ("double", "float"):
            return [1.5, 1e16, 0.1][self.count % 3]
        if kind == "timestamp":
            return ["2024-03-05T14:07:09Z", "2024-03-05T14:07:09.250000Z"][self.count % 2]
        raise AssertionError(f"no sample for {kind}")


class ReplyMaker:
    """An XML reply body from an output shape, as the service would write it."""

    SCALARS = {"string": "a &amp; b \u00fc", "integer": "42", "long": "123456789012",
               "boolean": "true", "double": "1.5E3", "float": "0.25",
               "timestamp": "2024-03-05T14:07:09.123Z"}

    def __init__(self, empty):
        self.empty = empty  # empty lists and no scalar members

    def element(self, shape, tag, depth=0):
        kind = shape.type_name
        if kind == "structure":
            inner = "".join(self.member(member, name, depth + 1)
                            for name, member in shape.members.items() if depth < MAX_DEPTH)
            return f"<{tag}>{inner}</{tag}>"
        if kind == "list":
            count = 0 if self.empty else 2
            if shape.serialization.get("flattened"):
                return "".join(self.element(shape.member, tag, depth + 1) for _ in range(count))
            item = shape.member.serialization.get("name", "member")
            inner = "".join(self.element(shape.member, item, depth + 1) for _ in range(count))
            return f"<{tag}>{inner}</{tag}>" if inner else f"<{tag}/>"
        if kind == "map":
            key = shape.key.serialization.get("name", "key")
            value = shape.value.serialization.get("name", "value")
            entries = "".join(f"<entry><{key}>k{i}</{key}>{self.element(shape.value, value)}"
                              "</entry>" for i in range(0 if self.empty else 2))
            return f"<{tag}>{entries}</{tag}>"
        if getattr(shape, "enum", None):
            return f"<{tag}>{shape.enum[-1]}</{tag}>"
        return f"<{tag}>{self.SCALARS[kind]}</{tag}>"

    def member(self, shape, name, depth):
        if self.empty and shape.type_name not in ("list", "structure"):
            return ""
        tag = shape.serialization.get("name", name)
        if shape.type_name == "list" and shape.serialization.get("flattened"):
            tag = shape.member.serialization.get("name", tag)
        return self.element(shape, tag, depth)

    def body(self, service, model, operation):
        shape = operation.output_shape
        name = operation.name
        inner = self.element(shape, "X")[3:-4] if shape is not None else ""
        if protocol(service, model) == "ec2":
            return (f'<?xml version="1.0" encoding="UTF-8"?>\n<{name}Response xmlns="http://ec2.'
                    f'amazonaws.com/doc/2016-11-15/"><requestId>req-1</requestId>{inner}'
                    f"</{name}Response>")
        return (f'<{name}Response xmlns="https://{service}.amazonaws.com/doc/"><{name}Result>'
                f"{inner}</{name}Result><ResponseMetadata><RequestId>req-2</RequestId>"
                f"</ResponseMetadata></{name}Response>")


def layer_form(value):
    """botocore's parsed reply as the layer gives it: datetimes as text, no
    HTTP details (the client adds those)."""
    if isinstance(value, datetime.datetime):
        return str(value)
    if isinstance(value, dict):
        out = {k: layer_form(v) for k, v in value.items()}
        meta = out.get("ResponseMetadata")
        if isinstance(meta, dict) and "RequestId" in meta:
            out["ResponseMetadata"] = {"RequestId": meta["RequestId"]}
        elif meta is not None and "RequestId" not in meta:
            out.pop("ResponseMetadata")
        return out
    if isinstance(value, list):
        return [layer_form(v) for v in value]
    return value


def layer(command, **request):
    return gwtest.run_json("aws_call", command, env=gwtest.clean_env(), request=request)


class CodecTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import botocore.session

        cls.session = botocore.session.get_session()

    def operations(self):
        for service, names in OPERATIONS.items():
            model = self.session.get_service_model(service)
            for name in names:
                yield service, model, model.operation_model(name)

    def test_requests_serialize_as_botocore_does(self):
        from botocore import serialize

        for service, model, operation in self.operations():
            serializer = serialize.create_serializer(protocol(service, model))
            for empty_lists in (False, True):
                shape = operation.input_shape
                params = RequestMaker(empty_lists).value(shape) if shape else {}
                with self.subTest(operation=operation.name, empty_lists=empty_lists):
                    theirs = serializer.serialize_to_request(params, operation)["body"]
                    ours = layer("serialize", service=service, operation=operation.name,
                                 params=params)
                    self.assertEqual(ours, {"body": urllib.parse.urlencode(theirs, doseq=True)})

    def test_replies_parse_as_botocore_does(self):
        from botocore import parsers

        for service, model, operation in self.operations():
            for empty in (False, True):
                body = ReplyMaker(empty).body(service, model, operation)
                with self.subTest(operation=operation.name, empty=empty):
                    theirs = parsers.create_parser(protocol(service, model)).parse(
                        {"body": body.encode(), "headers": {}, "status_code": 200},
                        operation.output_shape)
                    ours = layer("parse", service=service, operation=operation.name, body=body)
                    self.assertEqual(ours, {"reply": layer_form(theirs)})

    def test_error_replies_read_as_botocore_does(self):
        from botocore import parsers

        ec2 = self.session.get_service_model("ec2").operation_model("DescribeVpcs")
        sts = self.session.get_service_model("sts").operation_model("AssumeRole")
        s3 = self.session.get_service_model("s3").operation_model("GetObject")
        cases = [
            # (protocol, operation, status, body)
            ("ec2", ec2, 400, "<Response><Errors><Error><Code>InvalidVpcID.NotFound</Code>"
             "<Message>The vpc ID 'vpc-1' does not exist</Message></Error></Errors>"
             "<RequestID>r</RequestID></Response>"),
            ("ec2", ec2, 503, '<?xml version="1.0" encoding="UTF-8"?>\n<Response><Errors><Error>'
             "<Code>RequestLimitExceeded</Code><Message>Request limit &amp; more</Message>"
             "</Error></Errors></Response>"),
            ("ec2", ec2, 400, "<Response><Errors><Error><Code>Blocked</Code></Error></Errors>"
             "</Response>"),
            ("ec2", ec2, 500, "<html><body>Internal error</body></html>"),
            ("ec2", ec2, 503, ""),
            ("query", sts, 403, '<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">'
             "<Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not allowed</Message>"
             "</Error><RequestId>r</RequestId></ErrorResponse>"),
            ("query", sts, 400, "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate "
             "exceeded</Message></Error></ErrorResponse>"),
            ("rest-xml", s3, 404, "<Error><Code>NoSuchKey</Code><Message>gone</Message>"
             "<Key>a b</Key></Error>"),
            ("rest-xml", s3, 301, "<Error><Code>PermanentRedirect</Code><Message>elsewhere"
             "</Message><Endpoint>b.s3.eu-west-1.amazonaws.com</Endpoint></Error>"),
            ("rest-xml", s3, 404, ""),
            ("rest-xml", s3, 502, "Bad gateway"),
        ]
        for proto, operation, status, body in cases:
            with self.subTest(protocol=proto, status=status, body=body[:40]):
                parsed = parsers.create_parser(proto).parse(
                    {"body": body.encode(), "headers": {}, "status_code": status},
                    operation.output_shape)["Error"]
                ours = layer("parse", service="ec2", operation="DescribeVpcs", status=status,
                             body=body)
                self.assertEqual(ours, {"error": {"code": parsed.get("Code", "Unknown"),
                                                  "message": parsed.get("Message", "Unknown")}})


if __name__ == "__main__":
    unittest.main()
