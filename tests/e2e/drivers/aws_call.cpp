// Exposes the AWS access layer to the end-to-end tests: one JSON request in
// (argument or standard input), one JSON answer on standard output.
//
//   aws_call call   {"service", "operation", "params", "region"}
//   aws_call wait   {"waiter", "params", "region"}
//   aws_call s3     {"op": list|get|put|delete|delete_many, "bucket", "key",
//                    "prefix", "body", "keys", "region"}
//   aws_call sign   {"method", "url", "headers": [[name, value]], "body",
//                    "credentials": {access_key, secret_key, token},
//                    "region", "service", "s3", "time": epoch seconds}
//   aws_call serialize {"service", "operation", "params"}
//                    the request body the codec makes (idempotency tokens as given)
//   aws_call parse  {"service", "operation", "status", "body"}
//                    a reply (or error) read by the codec, as a client returns it
//   aws_call creds  {"profile"}          the default chain's credentials and region
//   aws_call imds   {"path"}             IMDSv2 read of a metadata path
//   aws_call manager {"config", "bucket", "key"}
//                    builds the run's client manager from a run configuration,
//                    lists VPCs with its EC2 client and writes s3://bucket/key
//                    with its S3 client; a process end inside answers {"exit"}
//   aws_call endpoint {"service", "region"}
//                    the URL a client would use (for S3, of object "a/k" of
//                    bucket "bkt"), computed without any connection
//   aws_call renew  {"config", "advance_minutes": [...]}
//                    lists VPCs once per entry, after moving the fake clock on
//                    by that many minutes; with the EC2 client of the run's
//                    client manager, or of the default session without "config"
//
// With "fake_clock": true, sleeps go through a fake clock and are reported
// in "sleeps" (milliseconds), so that retries and waiters take no time; with
// "fake_clock": "now" that clock starts at the real time (credentials that
// STS gives expire in real time).
// Errors are answered as {"error": {"type", "text", "code", "message",
// "status"}} with exit status 0, so that the tests compare them as data.
#include <iostream>
#include <optional>

#include "aws/client.hpp"
#include "aws/credentials.hpp"
#include "aws/imds.hpp"
#include "aws/model.hpp"
#include "aws/protocol.hpp"
#include "aws/s3.hpp"
#include "aws/service_client.hpp"
#include "aws/session.hpp"
#include "aws/sigv4.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/value.hpp"
#include "driver_support.hpp"
#include "lib/aws_auth.hpp"

using namespace gatewarden;
using driver::text;

namespace {

Json call(const Json& request) {
    const aws::Session session;
    auto client = session.client(text(request, "service"), text(request, "region"));
    return Json{{"reply", client->call(text(request, "operation"),
                                       get_or(request, "params", Json::object()))}};
}

Json wait(const Json& request) {
    const aws::Session session;
    auto client = session.client(text(request, "service", "ec2"), text(request, "region"));
    client->get_waiter(text(request, "waiter"))->wait(get_or(request, "params", Json::object()));
    return Json{{"ok", true}};
}

Json s3(const Json& request) {
    const aws::Session session;
    auto client = session.s3_client(text(request, "region"));
    const std::string op = text(request, "op");
    const std::string bucket = text(request, "bucket");
    if (op == "list") {
        Json keys = Json::array();
        for (const auto& object : client->list_objects(bucket, text(request, "prefix"))) {
            keys.push_back(Json{{"Key", object.key}, {"Size", object.size}});
        }
        return Json{{"objects", keys}, {"region", client->region()}};
    }
    if (op == "get") {
        return Json{{"body", client->get_object(bucket, text(request, "key"))}};
    }
    if (op == "put") {
        client->put_object(bucket, text(request, "key"), text(request, "body"));
    } else if (op == "delete") {
        client->delete_object(bucket, text(request, "key"));
    } else if (op == "delete_many") {
        client->delete_objects(bucket, at(request, "keys").get<std::vector<std::string>>());
    } else {
        throw ValueError("unknown s3 op " + op);
    }
    return Json{{"ok", true}};
}

Json sign(const Json& request) {
    http::Request r;
    r.method = text(request, "method", "GET");
    r.url = text(request, "url");
    r.body = text(request, "body");
    for (const auto& header : get_or(request, "headers", Json::array())) {
        r.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
    }
    const Json creds = at(request, "credentials");
    const aws::Credentials credentials{text(creds, "access_key"), text(creds, "secret_key"),
                                       text(creds, "token")};
    const aws::SigningOptions options{text(request, "region"), text(request, "service"),
                                      get_or(request, "s3", false).get<bool>()};
    const auto when = clock::TimePoint(std::chrono::seconds(at(request, "time").get<long long>()));
    const aws::Signature sig = aws::sign(r, credentials, options, when);
    Json headers = Json::array();
    for (const auto& [name, value] : r.headers) {
        headers.push_back(Json::array({name, value}));
    }
    return Json{{"canonical_request", sig.canonical_request},
                {"string_to_sign", sig.string_to_sign},
                {"signature", sig.signature},
                {"authorization", sig.authorization},
                {"headers", headers}};
}

Json serialize(const Json& request) {
    const auto& model = aws::ServiceModel::get(text(request, "service"));
    const Json& op = model.operation(text(request, "operation"));
    const Json params = get_or(request, "params", Json::object());
    aws::validate_params(model, op, params);
    return Json{{"body", http::form_encode(aws::serialize_request(model, op, params))}};
}

Json parse(const Json& request) {
    const auto& model = aws::ServiceModel::get(text(request, "service"));
    const Json& op = model.operation(text(request, "operation"));
    const long status = get_or(request, "status", 200).get<long>();
    if (status >= 300) {
        const auto error = aws::parse_error(status, text(request, "body"));
        return Json{{"error", {{"code", error.code}, {"message", error.message}}}};
    }
    return Json{{"reply", aws::parse_reply(model, op, text(request, "body"))}};
}

Json creds(const Json& request) {
    const std::string profile = text(request, "profile");
    const aws::Session session = profile.empty() ? aws::Session() : aws::Session(profile);
    const aws::Credentials c = session.credentials()->get();
    return Json{{"method", session.credentials()->method()},
                {"access_key", c.access_key},
                {"secret_key", c.secret_key},
                {"token", c.token},
                {"region", session.region()}};
}

Json imds(const Json& request) {
    aws::InstanceMetadata metadata;
    const auto token = metadata.token();
    const http::Response response = metadata.get(text(request, "path"), token);
    return Json{{"status", response.status}, {"body", response.body}, {"token", token.has_value()}};
}

Json manager(const Json& request) {
    const lib::aws_auth::AwsClientManager clients(at(request, "config"));
    const Json vpcs = clients.getEc2Client()->call("describe_vpcs");
    clients.getS3Client()->put_object(text(request, "bucket"), text(request, "key"), "written");
    return Json{{"vpcs", at(vpcs, "Vpcs").size()},
                {"ec2_region", clients.getEc2Client()->region()},
                {"cw_region", clients.getCwClient()->region()},
                {"s3_region", clients.getS3Client()->region()}};
}

Json endpoint(const Json& request) {
    const aws::Session session;
    const std::string service = text(request, "service");
    const std::string region = text(request, "region");
    if (service == "s3") {
        const aws::S3RestClient s3(session.settings(), session.credentials(), region);
        return Json{{"url", s3.object_url("bkt", "a/k", s3.region())}};
    }
    return Json{
        {"url",
         aws::Client(service, session.settings(), session.credentials(), region).endpoint().url}};
}

Json renew(const Json& request, clock::FakeClock& fake) {
    std::optional<lib::aws_auth::AwsClientManager> manager;
    std::shared_ptr<aws::ServiceClient> ec2;
    if (const auto config = get(request, "config")) {
        manager.emplace(*config);
        ec2 = manager->getEc2Client();
    } else {
        ec2 = aws::Session().client("ec2");
    }
    Json vpcs = Json::array();
    for (const auto& minutes : at(request, "advance_minutes")) {
        fake.advance(std::chrono::minutes(minutes.get<int>()));
        vpcs.push_back(at(ec2->call("DescribeVpcs"), "Vpcs").size());
    }
    return Json{{"vpcs", vpcs}};
}

Json describe(const std::exception& error) {
    Json out = driver::errorRecord(error);
    if (const auto* client_error = dynamic_cast<const aws::ClientError*>(&error)) {
        out["code"] = client_error->code();
        out["message"] = client_error->error_message();
        out["status"] = client_error->http_status();
        out["operation"] = client_error->operation();
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: aws_call call|wait|s3|sign|serialize|parse|creds|imds|manager|"
                     "endpoint|renew [json]\n";
        return 2;
    }
    const std::string command = argv[1];
    const Json request = driver::parseRequest(driver::requestText(argc, argv));
    std::optional<clock::FakeClock> fake;
    const Json fake_clock = get_or(request, "fake_clock", false);
    if (fake_clock == Json("now")) {
        fake.emplace(clock::Clock::now());
    } else if (fake_clock == Json(true)) {
        fake.emplace();
    }
    Json answer;
    try {
        if (command == "call") {
            answer = call(request);
        } else if (command == "wait") {
            answer = wait(request);
        } else if (command == "s3") {
            answer = s3(request);
        } else if (command == "sign") {
            answer = sign(request);
        } else if (command == "serialize") {
            answer = serialize(request);
        } else if (command == "parse") {
            answer = parse(request);
        } else if (command == "creds") {
            answer = creds(request);
        } else if (command == "imds") {
            answer = imds(request);
        } else if (command == "manager") {
            answer = manager(request);
        } else if (command == "endpoint") {
            answer = endpoint(request);
        } else if (command == "renew" && fake) {
            answer = renew(request, *fake);
        } else {
            std::cerr << "unknown command " << command << "\n";
            return 2;
        }
    } catch (const std::exception& error) {
        answer = Json{{"error", describe(error)}};
    } catch (const SystemExit& exit) {
        answer = Json{{"exit", exit.status}};
    }
    if (fake) {
        answer["sleeps"] = driver::sleepsOf(*fake);
    }
    std::cout << answer.dump() << "\n";
    return 0;
}
