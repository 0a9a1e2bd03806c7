// Model-driven clients over a scripted transport: retries, waiters, endpoints
// and the S3 client's paging, batching and redirects. No real sleeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "aws/run_changes.hpp"
#include "aws/s3.hpp"
#include "aws/service_client.hpp"
#include "aws/session.hpp"
#include "base/clock.hpp"
#include "support/temp_folder.hpp"
#include "test_aws_support.hpp"

using namespace gatewarden;
namespace gwt = gatewarden::testing;
using gwt::body_has;
using gwt::url_has;

namespace {

// An error reply in the form EC2 uses. The client tells throttling from other errors by the code,
// and the message returns in the expected error texts below.
const char* kThrottle =
    "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>Request limit "
    "exceeded.</Message></Error></Errors></Response>";

// Numbers the gateways by position: {"pending", "available"} gives nat-0 pending and nat-1
// available. An empty vector gives a valid reply that lists no gateway, which is not the same as a
// NatGatewayNotFound error.
std::string nat_gateways(const std::vector<std::string>& states) {
    std::string items;
    for (std::size_t i = 0; i < states.size(); ++i) {
        items += "<item><natGatewayId>nat-" + std::to_string(i) + "</natGatewayId><state>" +
                 states[i] + "</state></item>";
    }
    return "<DescribeNatGatewaysResponse><natGatewaySet>" + items +
           "</natGatewaySet></DescribeNatGatewaysResponse>";
}

// The inherited fixture supplies the transport, the environment, the fake clock and the ec2()
// helper. A test that runs several cases may open a RuleTransportScope of its own on each pass:
// requests go to it while it lives, so rules and counts start empty. Backoff and waiter pauses are
// spent on the fake clock, whose record of sleeps is then compared.
class ClientTest : public gwt::ScriptedClientTest {};

}  // namespace

// Throttling, server errors and dropped connections are tried again up to the attempt limit;
// client errors, refused certificates and oversized replies end the call at once.
TEST_F(ClientTest, RetriesThrottlingServerErrorsAndDroppedConnections) {
    // requests counts all attempts, the first included, and error is unset when the call is
    // expected to succeed in the end.
    struct Case {
        const char* name;
        std::function<void(gwt::RuleTransport&)> faults;
        std::optional<std::string> max_attempts;
        std::size_t requests;
        std::optional<std::string> error;
    };
    // The default limit is ten attempts in total, so nine throttled replies still leave room for a
    // success while endless throttling fails after the tenth. AWS_MAX_ATTEMPTS counts the same
    // way: "5" allows four throttled replies and the success after them.
    const std::vector<Case> cases{
        {"throttled once", [](auto& t) { t.reply(body_has("DescribeVpcs"), 503, kThrottle, 1); },
         std::nullopt, 2, std::nullopt},
        {"throttled on every attempt",
         [](auto& t) { t.reply(body_has("DescribeVpcs"), 503, kThrottle); }, std::nullopt, 10,
         "An error occurred (RequestLimitExceeded) when calling the DescribeVpcs operation: "
         "Request limit exceeded."},
        {"server error then dropped connection",
         [](auto& t) {
             // Both rules hold once and match the same request, so they are used up in the order
             // of registration: a 500, then a dropped connection, then the success registered
             // after them.
             t.reply(body_has("DescribeVpcs"), 500, "", 1);
             t.drop(body_has("DescribeVpcs"), 1);
         },
         std::nullopt, 3, std::nullopt},
        {"dropped on every attempt", [](auto& t) { t.drop(body_has("DescribeVpcs")); },
         std::nullopt, 10, "dropped: http://aws.test/"},
        {"throttled nine times",
         [](auto& t) { t.reply(body_has("DescribeVpcs"), 503, kThrottle, 9); }, std::nullopt, 10,
         std::nullopt},
        {"AWS_MAX_ATTEMPTS of the SDKs' standard mode",
         [](auto& t) { t.reply(body_has("DescribeVpcs"), 503, kThrottle); }, "3", 3,
         "An error occurred (RequestLimitExceeded) when calling the DescribeVpcs operation: "
         "Request limit exceeded."},
        {"AWS_MAX_ATTEMPTS", [](auto& t) { t.reply(body_has("DescribeVpcs"), 503, kThrottle, 4); },
         "5", 5, std::nullopt},
        {"client errors are not retried",
         [](auto& t) {
             t.reply(body_has("DescribeVpcs"), 400,
                     "<Response><Errors><Error><Code>InvalidVpcID.NotFound</Code><Message>no "
                     "vpc</Message></Error></Errors></Response>");
         },
         std::nullopt, 1,
         "An error occurred (InvalidVpcID.NotFound) when calling the DescribeVpcs operation: no "
         "vpc"},
        // Another attempt would meet the same certificate, the same reply.
        {"a refused certificate is not retried",
         [](auto& t) {
             // The return type must be written out: a lambda that only throws would be deduced to
             // return void, which does not fit a handler.
             t.on(body_has("DescribeVpcs"), [](const http::Request&) -> http::Response {
                 throw http::CertificateError(
                     "The certificate of aws.test was refused: untrusted issuer");
             });
         },
         std::nullopt, 1, "The certificate of aws.test was refused: untrusted issuer"},
        {"a reply too large is not retried",
         [](auto& t) {
             t.on(body_has("DescribeVpcs"), [](const http::Request&) -> http::Response {
                 throw http::ReplyTooLarge("its body is larger than 64 MiB");
             });
         },
         std::nullopt, 1, "The DescribeVpcs reply was refused: its body is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        transport->requests.clear();
        fake_clock.clear();
        // A new scope for each case, since some fault rules never run out and would reach into the
        // next one.
        gwt::RuleTransportScope scope;
        env.set("AWS_MAX_ATTEMPTS", c.max_attempts);
        c.faults(*scope);
        // Registered after the faults, so it answers only when none of them applies any more.
        scope->reply(body_has("DescribeVpcs"), 200,
                     "<DescribeVpcsResponse><vpcSet/></DescribeVpcsResponse>");
        try {
            const Json reply = ec2()->call("describe_vpcs");
            EXPECT_FALSE(c.error) << c.name;
            // Counts the repeats, not the attempts: two requests give one retry.
            EXPECT_EQ(at(at(reply, "ResponseMetadata"), "RetryAttempts"),
                      static_cast<int>(c.requests) - 1)
                << c.name;
        } catch (const std::exception& e) {
            ASSERT_TRUE(c.error) << c.name << ": " << e.what();
            // Compares only as much as the case spells out, so the real message may go on after
            // that.
            EXPECT_EQ(std::string(e.what()).substr(0, c.error->size()), *c.error) << c.name;
        }
        EXPECT_EQ(scope->requests.size(), c.requests) << c.name;
        // One pause between two attempts and none after the last, also when the call fails. With a
        // single request there is no pause at all.
        ASSERT_EQ(fake_clock.sleeps().size(), c.requests - 1) << c.name;
        for (std::size_t i = 0; i < fake_clock.sleeps().size(); ++i) {
            // Exponential caps of 1 s, 2 s, 4 s ... up to 20 s.
            EXPECT_LE(fake_clock.sleeps()[i].count(), std::min(1000 << i, 20000)) << c.name;
        }
    }
}

// A listing read with its list packed is the call's reply with the list
// apart: the same items, the same metadata (retries included), the same
// error; a wrapper of the client passes it on.
TEST_F(ClientTest, PackedListingIsTheCallsReplyWithItsListApart) {
    // The first table holds a nested list and the second an empty one, so packing has to keep both
    // forms. The nextToken makes the client ask for another page.
    const std::string tables =
        "<DescribeRouteTablesResponse><requestId>req-7</requestId><routeTableSet>"
        "<item><routeTableId>rtb-1</routeTableId><routeSet><item>"
        "<destinationCidrBlock>0.0.0.0/0</destinationCidrBlock><natGatewayId>nat-1"
        "</natGatewayId><state>active</state></item></routeSet></item>"
        "<item><routeTableId>rtb-2</routeTableId><routeSet/></item>"
        "</routeTableSet><nextToken>t</nextToken></DescribeRouteTablesResponse>";
    // The same script runs once on the client itself and once through the wrapper.
    for (const bool wrapped : {false, true}) {
        gwt::RuleTransportScope scope;
        // The page after "t" holds no more tables.
        scope->reply(body_has("NextToken=t"), 200,
                     "<DescribeRouteTablesResponse><routeTableSet/></DescribeRouteTablesResponse>");
        // Two rounds of a throttled attempt and a page, the first for call and the second for
        // call_packed. The rule for the next page has to stand before them, because its request
        // names the same operation and would use up one of these replies.
        scope->reply(body_has("DescribeRouteTables"), 503, kThrottle, 1);
        scope->reply(body_has("DescribeRouteTables"), 200, tables, 1);
        scope->reply(body_has("DescribeRouteTables"), 503, kThrottle, 1);
        scope->reply(body_has("DescribeRouteTables"), 200, tables, 1);
        auto client = ec2();
        aws::ListingReuseClient wrapper(client);
        aws::ServiceClient& through = wrapped ? static_cast<aws::ServiceClient&>(wrapper) : *client;
        const Json whole = through.call("DescribeRouteTables");
        // The list to set apart is named by its member in the reply.
        const aws::PackedListing listing =
            through.call_packed("DescribeRouteTables", Json::object(), "RouteTables");
        ASSERT_TRUE(listing.listed);
        Json items = Json::array();
        for (const PackedJson& item : listing.items) {
            items.push_back(item.unpack());
        }
        EXPECT_EQ(items, at(whole, "RouteTables"));
        Json rest = whole;
        rest.erase("RouteTables");
        // Comparing with the whole reply less its list covers the metadata too, as each of the two
        // calls was throttled once.
        EXPECT_EQ(listing.reply, rest);
        EXPECT_EQ(at(at(listing.reply, "ResponseMetadata"), "RetryAttempts"), 1);
        EXPECT_EQ(at(at(listing.reply, "ResponseMetadata"), "RequestId"), "req-7");
        // The token of a page that was followed is no part of the listing.
        EXPECT_FALSE(has_key(listing.reply, "NextToken"));
        // One further page for each of the two listings: the second was read from the transport,
        // not taken from the first, through the wrapper as well.
        EXPECT_EQ(scope->with("NextToken=t").size(), 2u);

        // The one-time rules above are spent by now, so the next request without a token reaches
        // this one.
        scope->reply(body_has("DescribeRouteTables"), 400,
                     "<Response><Errors><Error><Code>InvalidRouteTableID.NotFound</Code>"
                     "<Message>gone</Message></Error></Errors></Response>");
        try {
            through.call_packed("DescribeRouteTables", Json::object(), "RouteTables");
            ADD_FAILURE() << "an error answer gives no listing";
        } catch (const aws::ClientError& error) {
            // Code and operation must survive the packed path just as they do in a plain call.
            EXPECT_EQ(error.code(), "InvalidRouteTableID.NotFound");
            EXPECT_EQ(error.operation(), "DescribeRouteTables");
        }
    }
}

// A retry must not send the first attempt's signature again, because the signature covers the
// request time and services refuse one that is too old.
TEST_F(ClientTest, EachAttemptIsSignedAnew) {
    transport->reply(body_has("DescribeVpcs"), 503, kThrottle, 1);
    transport->on(body_has("DescribeVpcs"), [&](const http::Request&) {
        return http::Response{200, {}, "<DescribeVpcsResponse/>"};
    });
    ec2()->call("DescribeVpcs");
    // The assertions below index both requests, so the test stops here if one is missing.
    ASSERT_EQ(transport->requests.size(), 2u);
    const auto date = [](const http::Request& r) {
        // A request without the header gives an empty string.
        for (const auto& [k, v] : r.headers) {
            if (k == "X-Amz-Date") {
                return v;
            }
        }
        return std::string();
    };
    // The fake clock moved by the backoff; a retried request carries its own time.
    EXPECT_LE(date(transport->requests[0]), date(transport->requests[1]));
    EXPECT_EQ(transport->requests[1].url, "http://aws.test/");
}

TEST_F(ClientTest, NatGatewayWaiters) {
    struct Case {
        const char* waiter;
        // The last entry answers all further polls as well, so one entry can stand for a state
        // that never changes.
        std::vector<std::string> replies;  // one per poll; "!" + code for an error answer
        std::optional<std::string> error;
        std::size_t polls;
    };
    // Success needs all gateways in the wanted state, while one failed gateway ends the wait even
    // beside an available one. NatGatewayNotFound depends on the waiter: one waiting for
    // availability polls again, one waiting for deletion is done. An empty listing is neither
    // success nor failure for the latter, so it runs through all 40 polls.
    const std::vector<Case> cases{
        {"nat_gateway_available",
         {nat_gateways({"pending"}), nat_gateways({"available"})},
         std::nullopt,
         2},
        {"nat_gateway_available",
         {"!NatGatewayNotFound", nat_gateways({"available"})},
         std::nullopt,
         2},
        {"nat_gateway_available",
         {nat_gateways({"pending", "available"}), nat_gateways({"failed", "available"})},
         "Waiter NatGatewayAvailable failed: Waiter encountered a terminal failure state: For "
         "expression \"NatGateways[].State\" we matched expected path: \"failed\" at least once",
         2},
        {"nat_gateway_available",
         {nat_gateways({"failed"})},
         "Waiter NatGatewayAvailable failed: Waiter encountered a terminal failure state: For "
         "expression \"NatGateways[].State\" we matched expected path: \"failed\" at least once",
         1},
        {"nat_gateway_available",
         {"!UnauthorizedOperation"},
         "Waiter NatGatewayAvailable failed: An error occurred (UnauthorizedOperation): denied",
         1},
        {"nat_gateway_deleted",
         {nat_gateways({"deleting"}), nat_gateways({"deleted"})},
         std::nullopt,
         2},
        {"nat_gateway_deleted", {"!NatGatewayNotFound"}, std::nullopt, 1},
        {"nat_gateway_deleted",
         {nat_gateways({})},
         "Waiter NatGatewayDeleted failed: Max attempts "
         "exceeded",
         40},
    };
    for (const auto& c : cases) {
        gwt::RuleTransportScope scope;
        fake_clock.clear();
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            const std::string& reply = c.replies[i];
            // Each reply but the last is given once; -1 lets the last one repeat. With 40 polls
            // and a single reply, the rule answers all of them.
            const int times = i + 1 < c.replies.size() ? 1 : -1;
            // The mark is cut off and the rest becomes the error code: "!NatGatewayNotFound" is
            // answered with status 400 and the code NatGatewayNotFound.
            if (reply.starts_with("!")) {
                scope->reply(body_has("DescribeNatGateways"), 400,
                             "<Response><Errors><Error><Code>" + reply.substr(1) +
                                 "</Code><Message>denied</Message></Error></Errors></Response>",
                             times);
            } else {
                scope->reply(body_has("DescribeNatGateways"), 200, reply, times);
            }
        }
        auto waiter = ec2()->get_waiter(c.waiter);
        try {
            waiter->wait({{"NatGatewayIds", {"nat-0"}}});
            EXPECT_FALSE(c.error) << c.waiter;
        } catch (const aws::WaiterError& e) {
            ASSERT_TRUE(c.error) << e.what();
            EXPECT_EQ(std::string(e.what()), *c.error);
        }
        EXPECT_EQ(scope->requests.size(), c.polls) << c.waiter;
        // Pauses are exactly 15 s and lie between polls only, so 40 polls make 39 of them. An
        // exact match also shows that no backoff of the retry logic was mixed in.
        EXPECT_EQ(fake_clock.sleeps(),
                  std::vector<clock::Duration>(c.polls - 1, clock::Duration(15000)))
            << c.waiter;
    }
}

// Three attempts two seconds apart replace the waiter's defaults, giving two pauses. The waiter is
// asked for by its CamelCase name here and by its snake_case name in the test above; both are
// accepted.
TEST_F(ClientTest, WaiterConfigOverridesDelayAndAttempts) {
    transport->reply(body_has("DescribeNatGateways"), 200, nat_gateways({"pending"}));
    auto waiter = ec2()->get_waiter("NatGatewayAvailable");
    EXPECT_THROW(waiter->wait({{"NatGatewayIds", {"nat-0"}},
                               {"WaiterConfig", {{"Delay", 2}, {"MaxAttempts", 3}}}}),
                 aws::WaiterError);
    EXPECT_EQ(fake_clock.sleeps(), std::vector<clock::Duration>(2, clock::Duration(2000)));
    // The settings steer the waiter and must not reach the service as a request parameter.
    EXPECT_EQ(transport->requests.back().body.find("WaiterConfig"), std::string::npos);
}

TEST_F(ClientTest, EndpointsAndOverrides) {
    struct Case {
        const char* name;
        // Laid over the global override of each pass; an entry without a value removes the
        // variable, which is how the public endpoints come into play.
        std::map<std::string, std::optional<std::string>> env;
        const char* service;
        std::string region;
        std::string url;
    };
    // The order of precedence: a service's own variable goes before the global one and affects
    // that service alone, and the ignore switch turns overrides off. A trailing slash of an
    // override is dropped. Without overrides the region decides the host and its partition's
    // suffix, and STS without a region falls back to its global host.
    const std::vector<Case> cases{
        {"global override", {}, "EC2", "eu-west-1", "http://aws.test"},
        {"service override wins",
         {{"AWS_ENDPOINT_URL_EC2", "http://ec2.test/"}},
         "EC2",
         "eu-west-1",
         "http://ec2.test"},
        {"other service keeps the global one",
         {{"AWS_ENDPOINT_URL_EC2", "http://ec2.test"}},
         "CloudWatch",
         "eu-west-1",
         "http://aws.test"},
        {"ignored overrides",
         {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
         "EC2",
         "eu-west-1",
         "https://ec2.eu-west-1.amazonaws.com"},
        {"public endpoint",
         {{"AWS_ENDPOINT_URL", std::nullopt}},
         "CloudWatch",
         "us-east-2",
         "https://monitoring.us-east-2.amazonaws.com"},
        {"china partition",
         {{"AWS_ENDPOINT_URL", std::nullopt}},
         "EC2",
         "cn-north-1",
         "https://ec2.cn-north-1.amazonaws.com.cn"},
        {"global STS without a region",
         {{"AWS_ENDPOINT_URL", std::nullopt}},
         "STS",
         "",
         "https://sts.amazonaws.com"},
    };
    for (const auto& c : cases) {
        // Opened anew for each case, so variables set by one do not reach the next.
        gwt::EnvScope scope{{{"AWS_ENDPOINT_URL", "http://aws.test"}}};
        for (const auto& [k, v] : c.env) {
            scope.set(k, v);
        }
        // Must follow the changes to the environment, from which the settings are read.
        const auto settings = aws::Settings::load();
        // The host label is not always the service name in lower case: CloudWatch answers under
        // "monitoring".
        const std::string prefix = std::string(c.service) == "CloudWatch"
                                       ? "monitoring"
                                       : (std::string(c.service) == "EC2" ? "ec2" : "sts");
        EXPECT_EQ(aws::resolve_endpoint(settings, c.service, prefix, c.region).url, c.url)
            << c.name;
    }
    // A scope does not take over the fixture's variables, so an empty one leaves the session
    // without a region. EC2 has no global host to fall back to, unlike STS in the table above.
    gwt::EnvScope none{};
    EXPECT_THROW(aws::Session().client("ec2"), aws::NoRegionError);
}

// S3 replies are bounded as the others are, and a refusal names the operation.
TEST_F(ClientTest, S3RepliesTooLargeNameTheOperation) {
    transport->on(url_has("/bkt/memento.json"), [](const http::Request& r) -> http::Response {
        // The limit travels with the request, so the transport can stop reading once a body grows
        // past it.
        EXPECT_EQ(r.reply_limit, http::kDefaultReplyLimit);
        throw http::ReplyTooLarge("its body is larger than 64 MiB");
    });
    try {
        aws::Session().s3_client()->get_object("bkt", "memento.json");
        ADD_FAILURE() << "read";
    } catch (const http::ReplyTooLarge& e) {
        // The transport knows only the size; the client puts the name of the operation in front.
        EXPECT_STREQ(e.what(), "The GetObject reply was refused: its body is larger than 64 MiB");
    }
    // A single request: another attempt would bring the same oversized reply.
    EXPECT_EQ(transport->requests.size(), 1u);
}

// Listing and deleting in one test: the first must join pages, the second must split its keys.
TEST_F(ClientTest, S3ListsEveryPageAndDeletesInBatches) {
    // Three pages: the client must follow the continuation tokens.
    int page = 0;
    transport->on(url_has("list-type=2"), [&](const http::Request& r) {
        const int n = ++page;
        // The first request carries no token and each later one must, so a client that started
        // over instead of going on would fail here.
        EXPECT_EQ(r.url.find("continuation-token") != std::string::npos, n > 1);
        std::string body = "<ListBucketResult><EncodingType>url</EncodingType>";
        for (int i = 0; i < 2; ++i) {
            // The key of page 1, entry 0 is sent as "p/1+0%2Bx". The listing declares url
            // encoding, so "+" stands for a blank and "%2B" for a real plus sign.
            body += "<Contents><Key>p/" + std::to_string(n) + "+" + std::to_string(i) +
                    "%2Bx</Key><Size>7</Size></Contents>";
        }
        // Pages 1 and 2 announce a successor with the tokens t1 and t2; page 3 ends the listing.
        body += n < 3 ? "<IsTruncated>true</IsTruncated><NextContinuationToken>t" +
                            std::to_string(n) + "</NextContinuationToken>"
                      : "<IsTruncated>false</IsTruncated>";
        return http::Response{200, {}, body + "</ListBucketResult>"};
    });
    std::vector<std::size_t> batch_sizes;
    transport->on(url_has("?delete="), [&](const http::Request& r) {
        std::size_t count = 0;
        // Counts the keys of one batch by their opening tags; moving on by one character is
        // enough, since the tag cannot overlap itself.
        for (auto pos = r.body.find("<Key>"); pos != std::string::npos;
             pos = r.body.find("<Key>", pos + 1)) {
            ++count;
        }
        batch_sizes.push_back(count);
        // A result without Error elements means that the whole batch was deleted.
        return http::Response{200, {}, "<DeleteResult/>"};
    });
    auto s3 = aws::Session().s3_client();
    const auto objects = s3->list_objects("bkt", "p/");
    // Three pages of two objects each. The test stops on another number, because front() needs at
    // least one.
    ASSERT_EQ(objects.size(), 6u);
    EXPECT_EQ(objects.front().key, "p/1 0+x");  // url encoding undone ("+" was a blank)
    // S3 takes at most 1000 keys per delete request, so 2345 keys need two full batches and one of
    // 345.
    std::vector<std::string> keys(2345);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        keys[i] = "k<" + std::to_string(i) + ">";
    }
    s3->delete_objects("bkt", keys);
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{1000, 1000, 345}));
    // The keys contain angle brackets, which must be escaped or the XML body would break. Key 2344
    // is the last, so it also shows that the final short batch ends where it should.
    EXPECT_NE(transport->with("?delete=").back().body.find("<Key>k&lt;2344&gt;</Key>"),
              std::string::npos);
}

TEST_F(ClientTest, S3FollowsTheBucketRegion) {
    // Sets no endpoint override, so the client builds host names from the bucket and the region
    // and a redirect can lead to another host.
    gwt::EnvScope aws_endpoints{{{"AWS_ACCESS_KEY_ID", "AKID"},
                                 {"AWS_SECRET_ACCESS_KEY", "secret"},
                                 {"AWS_DEFAULT_REGION", "us-east-1"}}};
    // Answers as often as it is asked, so a client that forgot the bucket's region would be
    // redirected again and show up in the count.
    transport->reply(url_has("https://bkt.s3.us-east-1.amazonaws.com/"), 301,
                     "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
                     -1, {{"x-amz-bucket-region", "eu-central-1"}});
    transport->reply(url_has("https://bkt.s3.eu-central-1.amazonaws.com/"), 200, "data");
    auto s3 = aws::Session().s3_client();
    EXPECT_EQ(s3->get_object("bkt", "a b"), "data");
    EXPECT_EQ(s3->get_object("bkt", "c"), "data");  // the region is remembered
    // Two requests for the first object, the redirected one and its repeat, and one for the
    // second, which goes straight to the new region.
    ASSERT_EQ(transport->requests.size(), 3u);
    EXPECT_EQ(transport->requests[1].url, "https://bkt.s3.eu-central-1.amazonaws.com/a%20b");
    // The region is part of the credential scope, so a repeat that kept the old signature would be
    // refused. Sending it to the new host is not enough.
    bool signed_for_region = false;
    for (const auto& [k, v] : transport->requests[1].headers) {
        signed_for_region |=
            k == "Authorization" && v.find("/eu-central-1/s3/") != std::string::npos;
    }
    EXPECT_TRUE(signed_for_region);
    // Without a region named, the error reaches the caller.
    transport->reply(url_has("https://other.s3"), 404,
                     "<Error><Code>NoSuchBucket</Code><Message>none</Message></Error>");
    try {
        s3->get_object("other", "k");
        ADD_FAILURE();
    } catch (const aws::ClientError& e) {
        EXPECT_EQ(e.code(), "NoSuchBucket");
        EXPECT_EQ(e.operation(), "GetObject");
    }
}

// EC2 does not model the list under one name for all operations. The client accepts "Filters"
// where the model says "Filter", so callers can use one spelling.
TEST_F(ClientTest, Ec2FilterListsTakeTheFiltersSpelling) {
    transport->reply(body_has("Action="), 200, "<Response/>");
    const Json filters = Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}});

    // DescribeNatGateways models its filter list as "Filter"; both spellings
    // serialize the same way.
    ec2()->call("describe_nat_gateways", {{"Filters", filters}});
    ec2()->call("describe_nat_gateways", {{"Filter", filters}});
    ASSERT_EQ(transport->requests.size(), 2u);
    // Lists are flattened into numbered parameters that start at 1: the first value of the first
    // filter becomes "Filter.1.Value.1".
    EXPECT_NE(transport->requests[0].body.find("Filter.1.Name=vpc-id&Filter.1.Value.1=vpc-1"),
              std::string::npos);
    EXPECT_EQ(transport->requests[0].body, transport->requests[1].body);

    // Both spellings at once leave open which list is meant, so the call is refused while its
    // parameters are checked, before a request is made.
    EXPECT_THROW(ec2()->call("describe_nat_gateways", {{"Filter", filters}, {"Filters", filters}}),
                 aws::ParamValidationError);
    // An operation that models "Filters" itself is not renamed.
    ec2()->call("describe_vpcs", {{"Filters", filters}});
    EXPECT_NE(transport->requests.back().body.find("Filter.1.Name=vpc-id"), std::string::npos);
    // Two calls above and this one; the refused call sent nothing.
    EXPECT_EQ(transport->requests.size(), 3u);
}

TEST_F(ClientTest, S3ListingThatCannotBeReadCompletelyIsAnError) {
    // A listing read wrongly would let the backup mirror take S3 for empty.
    const std::string object = "<Contents><Key>p/a</Key><Size>1</Size></Contents>";
    // All of these come with status 200, so only the body can give them away. A repeated token
    // would lead to the same page without end, and a page marked as truncated without a token
    // leaves no way to the rest. HTML and plain text must not pass for a listing without objects.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"cut without a token",
         "<ListBucketResult>" + object + "<IsTruncated>true</IsTruncated></ListBucketResult>"},
        {"same token twice",
         "<ListBucketResult>" + object +
             "<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>"
             "</ListBucketResult>"},
        {"not a listing", "<html><body>Welcome</body></html>"},
        {"no XML", "OK"},
    };
    for (const auto& [name, body] : cases) {
        gwt::RuleTransportScope scope;
        // The same body answers each page request, which is how the second case comes to see its
        // token twice.
        scope->reply(url_has("list-type=2"), 200, body);
        EXPECT_THROW(aws::Session().s3_client()->list_objects("bkt", "p/"), ValueError) << name;
    }
}

TEST_F(ClientTest, RegionThatIsNoHostLabelIsRefusedBeforeAnyConnection) {
    // "@host:port/" would turn https://ec2.REGION.amazonaws.com into a request
    // to a host of the region's choice, carrying the signed session token.
    const std::vector<std::string> bad{"@127.0.0.1:8080/", "eu-west-1.evil.test", "-eu",      "eu-",
                                       "us_east_1",        std::string(64, 'a'),  "eu west 1"};
    // The ways a region can enter: the environment, a client's own argument, an S3 client of a
    // role session, and the session's region as used by STS. The check must hold for each, as they
    // do not share one entry point.
    const std::vector<std::function<void(const std::string&)>> sources{
        [&](const std::string& region) {  // environment
            env.set("AWS_REGION", region);
            try {
                aws::Session().client("ec2")->call("DescribeVpcs");
            } catch (...) {
                // The variable is taken back before the exception goes on; otherwise the sources
                // that follow would find the bad region in the environment.
                env.set("AWS_REGION", std::nullopt);
                throw;
            }
        },
        [](const std::string& region) {  // a client's own region (run configuration)
            aws::Session().client("cloudwatch", region);
        },
        [](const std::string& region) {  // a role session's S3 client (identity document)
            aws::Session(aws::Credentials{"K", "s", "t"}).s3_client(region);
        },
        [](const std::string& region) {  // STS without a region of its own
            aws::Session(aws::Credentials{"K", "s", "t"}, region).client("sts");
        },
    };
    for (const auto& region : bad) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            try {
                sources[i](region);
                ADD_FAILURE() << region << " from source " << i;
            } catch (const aws::InvalidRegionError& e) {
                // The message repeats the region unchanged, so the user sees which value was
                // rejected.
                EXPECT_EQ(e.what(), "Provided region_name '" + region +
                                        "' doesn't match a supported format.");
            }
        }
    }
    // No request was recorded for any region from any source, so nothing signed has left.
    EXPECT_TRUE(transport->requests.empty());
    // The check looks at the form only: upper case, a single letter and regions of other
    // partitions pass. Whether the region exists is not its concern.
    for (const std::string good : {"us-east-1", "US-EAST-1", "x", "eu-isoe-west-1"}) {
        EXPECT_NO_THROW(aws::Session().client("ec2", good)) << good;
    }

    // A redirect naming no region is not followed.
    env.set("AWS_ENDPOINT_URL", std::nullopt);
    // A region named by a reply has to pass the same check as a configured one before it becomes
    // part of a host.
    transport->reply(url_has("https://bkt.s3.eu-west-1.amazonaws.com/"), 301,
                     "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
                     -1, {{"x-amz-bucket-region", "@127.0.0.1:9/"}});
    try {
        aws::Session().s3_client()->get_object("bkt", "k");
        ADD_FAILURE();
    } catch (const aws::ClientError& e) {
        // The caller gets the redirect's own error, not an InvalidRegionError, since the region
        // was not the caller's.
        EXPECT_EQ(e.code(), "PermanentRedirect");
    }
    EXPECT_EQ(transport->requests.size(), 1u);
}

// Both switches can come from the environment or from the profile, and each is settled on its own.
TEST_F(ClientTest, FipsAndDualStackSettings) {
    const testing_support::TempFolder folder("gw-variants");
    const std::string config = folder / "config";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the settings are loaded from it.
    std::ofstream(config) << "[profile fips]\nuse_fips_endpoint = true\n"
                             "[profile both]\nuse_fips_endpoint = True\n"
                             "use_dualstack_endpoint = true\n";
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        std::string ec2, s3;  // an endpoint, or the error text
    };
    // In the third case the environment turns only FIPS off and the dual-stack setting of the
    // profile stays, which gives the dual-stack hosts without "-fips". An explicit endpoint
    // overrides both variants. In the China partition EC2 gets a FIPS host while S3 is refused
    // with an error.
    const std::vector<Case> cases{
        {"environment",
         {{"AWS_USE_FIPS_ENDPOINT", "true"}},
         "https://ec2-fips.eu-west-1.amazonaws.com",
         "https://bkt.s3-fips.eu-west-1.amazonaws.com/k"},
        {"profile",
         {{"AWS_PROFILE", "fips"}},
         "https://ec2-fips.eu-west-1.amazonaws.com",
         "https://bkt.s3-fips.eu-west-1.amazonaws.com/k"},
        {"the environment wins over the profile",
         {{"AWS_PROFILE", "both"}, {"AWS_USE_FIPS_ENDPOINT", "false"}},
         "https://ec2.eu-west-1.api.aws",
         "https://bkt.s3.dualstack.eu-west-1.amazonaws.com/k"},
        {"both variants",
         {{"AWS_PROFILE", "both"}},
         "https://ec2-fips.eu-west-1.api.aws",
         "https://bkt.s3-fips.dualstack.eu-west-1.amazonaws.com/k"},
        {"an endpoint setting wins",
         {{"AWS_PROFILE", "both"}, {"AWS_ENDPOINT_URL", "http://aws.test"}},
         "http://aws.test",
         "http://aws.test/bkt/k"},
        {"no FIPS S3 in China",
         {{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_REGION", "cn-north-1"}},
         "https://ec2-fips.cn-north-1.amazonaws.com.cn",
         "Partition does not support FIPS: S3 of region cn-north-1"},
    };
    for (const auto& c : cases) {
        // The profiles are found only through this file, so the result does not depend on a
        // configuration in the user's home directory.
        gwt::EnvScope scope{{{"AWS_CONFIG_FILE", config},
                             {"AWS_ACCESS_KEY_ID", "AKID"},
                             {"AWS_SECRET_ACCESS_KEY", "secret"},
                             {"AWS_REGION", "eu-west-1"}}};
        for (const auto& [k, v] : c.env) {
            scope.set(k, v);
        }
        const auto settings = aws::Settings::load();
        EXPECT_EQ(aws::resolve_endpoint(settings, "EC2", "ec2", settings.region).url, c.ec2)
            << c.name;
        std::string s3;
        // A refusal is kept as text, so one comparison serves for the URL and for the error.
        try {
            s3 = aws::S3RestClient(settings, aws::static_credentials({"K", "s", ""}))
                     .object_url("bkt", "k", settings.region);
        } catch (const aws::EndpointVariantError& e) {
            s3 = e.what();
        }
        EXPECT_EQ(s3, c.s3) << c.name;
    }
}

TEST_F(ClientTest, S3StoresAFileAsItWouldStoreItsBytes) {
    // Sent from the file, the request must be the one of the same bytes given
    // in memory: headers, signature and body.
    const testing_support::TempFolder folder("gw-put-file");
    // 3 MiB, large enough that reading the file in pieces matters.
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        // The pattern repeats after 253 bytes, which does not divide a buffer size that is a power
        // of two. A piece sent twice or out of place would therefore change the content.
        large[i] = static_cast<char>(i * 7 % 253);
    }
    transport->reply(url_has("/bkt/"), 200, "");
    auto s3 = aws::Session().s3_client();
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"empty", ""}, {"small", "{\"a\": 1}\n"}, {"large", large}}) {
        const std::string path = folder / name;
        // The stream is a temporary and is closed here, so the digest sees all the bytes.
        std::ofstream(path, std::ios::binary) << content;
        const aws::FileDigest digest = aws::digest_file(path);
        // Size and both hashes must match the in-memory functions, as the upload takes them from
        // the digest for its headers and signature.
        EXPECT_EQ(digest.size, content.size()) << name;
        EXPECT_EQ(digest.sha256, aws::sha256_hex(content)) << name;
        EXPECT_EQ(digest.md5, aws::md5_base64(content)) << name;
        transport->requests.clear();
        s3->put_object("bkt", name, content);
        // Takes the digest along, so the hash is known before the file is read for sending.
        s3->put_file("bkt", name, path, digest);
        // Bytes whose hash the caller knows (a mirror's record) go out alike.
        s3->put_object_hashed("bkt", name, content, digest.sha256);
        ASSERT_EQ(transport->requests.size(), 3u) << name;
        const http::Request& in_memory = transport->requests[0];
        // Entry 1 is the upload from the file and entry 2 the one with a known hash; both are
        // measured against entry 0.
        for (std::size_t i = 1; i < 3; ++i) {
            const http::Request& other = transport->requests[i];
            EXPECT_EQ(other.method, in_memory.method) << name << " " << i;
            EXPECT_EQ(other.url, in_memory.url) << name << " " << i;
            // Includes the Authorization header. The signature depends on the request time, which
            // stands still on the fake clock because no attempt has to be repeated.
            EXPECT_EQ(other.headers, in_memory.headers) << name << " " << i;
            // Compared as a condition, so a mismatch does not print megabytes of content.
            EXPECT_TRUE(other.body == content) << name << " " << i;
        }
    }
}

// An upload sends the bytes that were hashed or fails. Each attempt reads the file from its
// beginning, and a file whose first digest.size bytes have changed ends in a FileChangedError.
TEST_F(ClientTest, S3FileUploadsReadTheFileAnewAndNeverSendOtherBytes) {
    const testing_support::TempFolder folder("gw-put-file");
    const std::string path = folder / "log";
    const std::string content(200000, 'a');
    // Replaces the whole content; the stream is closed before the lambda returns, so the next
    // reader sees all of it.
    const auto rewrite = [&](const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    const auto server_error = [](const http::Request&) {
        return http::Response{503, {}, "<Error><Code>SlowDown</Code><Message>m</Message></Error>"};
    };
    struct Case {
        const char* name;
        // Scripts the transport; may change the file once hashed.
        std::function<void(gwt::RuleTransport&)> script;
        std::size_t requests;
        bool changed;        // the upload fails as a changed file
        std::string stored;  // what reached S3 otherwise
    };
    // Appending leaves the first 200000 bytes as hashed, so exactly those go out. Rewriting with
    // "b" keeps the size, and only the hash can tell; cutting to 1000 bytes leaves too few.
    // Failures caused by a changed file are not retried, while a drop or a 503 is followed by a
    // second full read.
    const std::vector<Case> cases{
        {"a dropped connection: sent again from the start",
         [](auto& t) { t.drop(url_has("/bkt/"), 1); }, 2, false, content},
        {"a server error: sent again from the start",
         [&](auto& t) { t.on(url_has("/bkt/"), server_error, 1); }, 2, false, content},
        {"appended to once hashed: the hashed bytes go",
         [&](auto&) { std::ofstream(path, std::ios::binary | std::ios::app) << "more\n"; }, 1,
         false, content},
        {"rewritten once hashed", [&](auto&) { rewrite(std::string(200000, 'b')); }, 1, true, ""},
        {"cut once hashed", [&](auto&) { rewrite(std::string(1000, 'a')); }, 1, true, ""},
        {"rewritten between attempts",
         [&](auto& t) {
             t.on(
                 url_has("/bkt/"),
                 [&](const http::Request& r) -> http::Response {
                     // Changes the file while the first attempt is under way and then drops the
                     // connection, so only the second read meets the new content: two requests,
                     // and the upload still fails.
                     rewrite(std::string(200000, 'c'));
                     throw http::ConnectionError("dropped: " + r.url);
                 },
                 1);
         },
         2, true, ""},
    };
    auto s3 = aws::Session().s3_client();
    for (const auto& c : cases) {
        transport->reset();
        // Restores the content that the case before may have changed.
        rewrite(content);
        // Taken before the script runs: the changes made by a script must come after the hashing.
        const aws::FileDigest digest = aws::digest_file(path);
        c.script(*transport);
        std::string stored;
        // Registered after the rules of the script, so it receives the attempt that finally
        // succeeds. The variable stays empty if no complete upload arrives.
        transport->on(url_has("/bkt/"), [&](const http::Request& r) {
            stored = r.body;
            return http::Response{200, {}, ""};
        });
        if (c.changed) {
            try {
                s3->put_file("bkt", "log", path, digest);
                ADD_FAILURE() << c.name << ": a changed file was stored";
            } catch (const aws::FileChangedError& e) {
                // The error names the file, so the caller can tell which one changed.
                EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << c.name;
            }
        } else {
            s3->put_file("bkt", "log", path, digest);
        }
        EXPECT_EQ(transport->requests.size(), c.requests) << c.name;
        // For a changed file this is the empty string, which shows that no altered bytes were
        // stored before the error was raised.
        EXPECT_TRUE(stored == c.stored) << c.name;
    }
}
