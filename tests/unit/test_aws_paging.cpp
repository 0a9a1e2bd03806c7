// Replies that come a page at a time: the model-driven client asks for every
// page and joins them, whichever way the caller reads the listing.
#include <gtest/gtest.h>

#include "aws/paging.hpp"
#include "aws/run_changes.hpp"
#include "aws/s3.hpp"
#include "aws/service_client.hpp"
#include "aws/session.hpp"
#include "base/clock.hpp"
#include "test_aws_support.hpp"

using namespace gatewarden;
namespace gwt = gatewarden::testing;
using gwt::body_has;
using gwt::url_has;

namespace {

// One page of DescribeRouteTables: the tables and, unless empty, the token
// of the next page.
std::string tablesPage(const std::vector<std::string>& ids, const std::string& next) {
    std::string body = "<DescribeRouteTablesResponse><requestId>r</requestId><routeTableSet>";
    for (const auto& id : ids) {
        body += "<item><routeTableId>" + id + "</routeTableId><routeSet/></item>";
    }
    body += "</routeTableSet>";
    // On the last page the element is left out altogether. An element that is present but empty is
    // a different reply, and PagesEndOnlyWithoutAToken writes that one by hand.
    if (!next.empty()) {
        body += "<nextToken>" + next + "</nextToken>";
    }
    return body + "</DescribeRouteTablesResponse>";
}

// Shared by the tests below: servePages scripts the route table replies, and ids reduces a joined
// listing to plain ids so that it can be compared with the expected vector.
class PagingTest : public gwt::ScriptedClientTest {
  protected:
    // Serves the tables in pages of `size` (the tokens are "p1", "p2", ...).
    void servePages(const std::vector<std::string>& ids, std::size_t size) {
        // The test on page lets an empty list still produce one page, with no tables and no token.
        // The size must be above zero, or from would never advance. Five ids in pages of 2 start
        // at 0, 2 and 4.
        for (std::size_t from = 0, page = 0; from < ids.size() || page == 0; from += size, ++page) {
            const std::vector<std::string> part(
                ids.begin() + static_cast<std::ptrdiff_t>(from),
                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + size)));
            // The token names the page that follows, counted from zero. With five ids and size 2,
            // the page at 0 gives "p1", the page at 2 gives "p2", and the page at 4 gives none
            // because 4 + 2 is past the end.
            const std::string next = from + size < ids.size() ? "p" + std::to_string(page + 1) : "";
            const std::string asked = page == 0 ? "" : "NextToken=p" + std::to_string(page);
            // Each page gets its own rule, keyed on the token in the request, so an answer depends
            // on what the client sends and not on how many requests came before.
            transport->on(
                [asked](const http::Request& r) {
                    const bool follows = r.body.find("NextToken=") != std::string::npos;
                    // The first page answers only a request with no token at all. Without that
                    // check it would also match the follow-up requests, and the client would be
                    // given page one again.
                    return asked.empty() ? !follows : r.body.find(asked) != std::string::npos;
                },
                [body = tablesPage(part, next)](const http::Request&) {
                    return http::Response{200, {}, body};
                });
        }
    }

    // Order and repeats are kept, so comparing the result also catches pages joined in the wrong
    // order or added twice.
    static std::vector<std::string> ids(const Json& tables) {
        std::vector<std::string> out;
        for (const auto& table : tables) {
            out.push_back(at(table, "RouteTableId").get<std::string>());
        }
        return out;
    }
};

// Json::array keeps the filters a list even though there is only one. In the request body this
// filter appears as Filter.1.Name, which the first test looks for in every page request.
const Json kFilters = {
    {"Filters", Json::array({{{"Name", "route.nat-gateway-id"}, {"Values", {"nat-1"}}}})}};

}  // namespace

TEST_F(PagingTest, EveryReadOfAListingJoinsItsPages) {
    const std::vector<std::string> tables{"rtb-1", "rtb-2", "rtb-3", "rtb-4", "rtb-5"};
    struct Case {
        // Each case is one way to read the same listing. All must return the same ids and send the
        // same number of requests.
        const char* how;
        std::function<std::vector<std::string>(aws::ServiceClient&)> read;
    };
    const std::vector<Case> cases{
        {"whole reply",
         [](aws::ServiceClient& c) {
             // The operation is given in snake case here and as DescribeRouteTables in the other
             // reads; both must reach the same paged call. The joined reply must not hold a
             // NextToken, since a caller would take that for an unfinished listing.
             const Json reply = c.call("describe_route_tables", kFilters);
             EXPECT_FALSE(has_key(reply, "NextToken"));
             EXPECT_EQ(at(at(reply, "ResponseMetadata"), "HTTPStatusCode"), 200);
             return ids(at(reply, "RouteTables"));
         }},
        {"packed listing",
         [](aws::ServiceClient& c) {
             const auto listing = c.call_packed("DescribeRouteTables", kFilters, "RouteTables");
             EXPECT_TRUE(listing.listed);
             EXPECT_FALSE(has_key(listing.reply, "NextToken"));
             // Packed items are unpacked into a plain array so that ids can read them like the
             // tables of a whole reply.
             Json items = Json::array();
             for (const auto& item : listing.listed_items()) {
                 items.push_back(item.unpack());
             }
             return ids(items);
         }},
        {"listing kept for reuse",
         [](aws::ServiceClient& c) {
             const auto listing =
                 aws::reusable_listing(c, "DescribeRouteTables", kFilters, "RouteTables");
             Json items = Json::array();
             for (const auto& item : listing->listed_items()) {
                 items.push_back(item.unpack());
             }
             return ids(items);
         }},
    };
    // Five tables give five pages of one, three pages with a short last one, or a single full page
    // that needs no token.
    for (const std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        for (const auto& c : cases) {
            // Rules and recorded requests of the previous case have to go first, because the page
            // size changes and the requests are counted from zero below.
            transport->reset();
            aws::note_change();  // nothing kept from the case before
            servePages(tables, size);
            auto client = ec2();
            EXPECT_EQ(c.read(*client), tables) << c.how << ", pages of " << size;
            const auto& sent = transport->requests;
            // Rounds up: with size 2, (5 + 2 - 1) / 2 is 3. A higher count would mean a request
            // after the last page, a lower one a page skipped or a listing answered from an
            // earlier read.
            ASSERT_EQ(sent.size(), (tables.size() + size - 1) / size) << c.how;
            for (std::size_t i = 0; i < sent.size(); ++i) {
                // Each page is asked with the first page's filters.
                EXPECT_NE(sent[i].body.find("Filter.1.Name=route.nat-gateway-id"),
                          std::string::npos)
                    << c.how;
                // Request i must carry token p followed by i, which shows that the pages were
                // asked in order. The first request must not: p0 is never handed out.
                EXPECT_EQ(sent[i].body.find("NextToken=p" + std::to_string(i)) != std::string::npos,
                          i > 0)
                    << c.how;
            }
        }
    }
}

TEST_F(PagingTest, AVpcListingJoinedFromPagesServesLookupsById) {
    const std::string page1 =
        "<DescribeSubnetsResponse><subnetSet><item><subnetId>subnet-1</subnetId><vpcId>vpc-1"
        "</vpcId></item></subnetSet><nextToken>s1</nextToken></DescribeSubnetsResponse>";
    const std::string page2 =
        "<DescribeSubnetsResponse><subnetSet><item><subnetId>subnet-2</subnetId><vpcId>vpc-1"
        "</vpcId><availabilityZone>eu-west-1b</availabilityZone></item></subnetSet>"
        "</DescribeSubnetsResponse>";
    // This rule has to come before the next one. The follow-up request repeats the filter, so it
    // fits both, and the first page would otherwise be served again.
    transport->reply(body_has("NextToken=s1"), 200, page2);
    transport->reply(body_has("Filter.1.Name=vpc-id"), 200, page1);
    // A subnet listing kept from an earlier read in the same process would answer without any
    // request and upset the count at the end.
    aws::note_change();
    aws::ListingReuseClient client(ec2());
    const Json vpc = {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}})}};
    EXPECT_EQ(at(client.call("DescribeSubnets", vpc), "Subnets").size(), 2u);
    // The subnet of the second page comes from the listing, not from EC2.
    const Json byId = client.call("DescribeSubnets", {{"SubnetIds", {"subnet-2"}}});
    // Only the second page holds an availability zone, so finding it shows that the later page was
    // kept with its members.
    EXPECT_EQ(at(at(at(byId, "Subnets"), 0), "AvailabilityZone"), "eu-west-1b");
    // Two requests for the two pages, and none for the lookup by id.
    EXPECT_EQ(transport->requests.size(), 2u);
}

TEST_F(PagingTest, PagesEndOnlyWithoutAToken) {
    struct Case {
        const char* what;
        std::vector<std::string> bodies;  // the answers, in order
        std::vector<std::string> tables;  // empty: an error
        // Defaults to empty so that successful cases can leave it out. The loop tells the two
        // kinds of case apart by this text, not by the empty tables.
        std::string error{};
    };
    // Neither an empty page nor a page without the list may end the listing; only a missing or
    // empty token does. In the last case the repeated token is "a", with "b" in between, so
    // comparing with the previous token alone would miss it and the client could go round without
    // end.
    const std::vector<Case> cases{
        {"an empty page that still names a next one",
         {tablesPage({"rtb-1"}, "a"), tablesPage({}, "b"), tablesPage({"rtb-2"}, "")},
         {"rtb-1", "rtb-2"}},
        {"an empty token ends the listing",
         {"<DescribeRouteTablesResponse><routeTableSet><item><routeTableId>rtb-1</routeTableId>"
          "</item></routeTableSet><nextToken></nextToken></DescribeRouteTablesResponse>"},
         {"rtb-1"}},
        {"a page without the list",
         {tablesPage({"rtb-1"}, "a"),
          "<DescribeRouteTablesResponse><nextToken>b</nextToken></DescribeRouteTablesResponse>",
          tablesPage({"rtb-2"}, "")},
         {"rtb-1", "rtb-2"}},
        {"a token given twice",
         {tablesPage({"rtb-1"}, "a"), tablesPage({"rtb-2"}, "b"), tablesPage({"rtb-3"}, "a")},
         {},
         "The same next token was received twice: a (DescribeRouteTables)"},
    };
    for (const auto& c : cases) {
        transport->reset();
        for (const auto& body : c.bodies) {
            // The final argument lets each answer serve one request. All rules match the same
            // operation, so the bodies are used up in the order given, whatever token is sent.
            transport->reply(body_has("DescribeRouteTables"), 200, body, 1);
        }
        auto client = ec2();
        if (!c.error.empty()) {
            try {
                client->call("DescribeRouteTables", kFilters);
                // Reached only if the call returns normally. An exception of another type is not
                // caught here and fails the test as well.
                ADD_FAILURE() << c.what;
            } catch (const aws::PaginationError& error) {
                EXPECT_STREQ(error.what(), c.error.c_str()) << c.what;
            }
            continue;
        }
        EXPECT_EQ(ids(at(client->call("DescribeRouteTables", kFilters), "RouteTables")), c.tables)
            << c.what;
        // Every scripted page must have been fetched: stopping at the empty page of the first case
        // would leave one of the three answers unused.
        EXPECT_EQ(transport->requests.size(), c.bodies.size()) << c.what;
    }
}

TEST_F(PagingTest, AFailedPageFailsTheWholeListing) {
    // The deletion guard must never take part of the tables for all of them.
    transport->reply(body_has("NextToken=a"), 400,
                     "<Response><Errors><Error><Code>InvalidPaginationToken</Code><Message>"
                     "expired</Message></Error></Errors></Response>");
    // Matches any request for the operation, so it must follow the narrower rule for the second
    // page. Neither rule has a use limit, which lets the same pair serve both passes of the loop.
    transport->reply(body_has("DescribeRouteTables"), 200, tablesPage({"rtb-1"}, "a"));
    auto client = ec2();
    for (const bool packed : {false, true}) {
        try {
            if (packed) {
                client->call_packed("DescribeRouteTables", kFilters, "RouteTables");
            } else {
                client->call("DescribeRouteTables", kFilters);
            }
            ADD_FAILURE() << "a listing with a page missing";
        } catch (const aws::ClientError& error) {
            // The code and operation of the failed page must reach the caller, rather than the one
            // table already read.
            EXPECT_EQ(error.code(), "InvalidPaginationToken");
            EXPECT_EQ(error.operation(), "DescribeRouteTables");
        }
    }
}

TEST_F(PagingTest, OnlyOperationsWithPagesAreFollowed) {
    const auto& model = aws::ServiceModel::get("ec2");
    for (const char* name : {"DescribeRouteTables", "DescribeSubnets", "DescribeNatGateways",
                             "DescribeVpcs", "DescribeVpcEndpoints"}) {
        EXPECT_TRUE(aws::is_paged(model, model.operation(name))) << name;
    }
    // Two of these are Describe operations too, so the name alone cannot decide whether a reply
    // has pages.
    for (const char* name : {"DescribeAddresses", "DescribeAccountAttributes", "CreateRoute"}) {
        EXPECT_FALSE(aws::is_paged(model, model.operation(name))) << name;
    }
    const auto& cloudwatch = aws::ServiceModel::get("cloudwatch");
    EXPECT_FALSE(aws::is_paged(cloudwatch, cloudwatch.operation("GetMetricStatistics")));
}

TEST_F(PagingTest, JoinedPagesKeepTheFirstPagesOtherMembers) {
    Json joined = {{"RouteTables", {{{"RouteTableId", "rtb-1"}}}},
                   {"ResponseMetadata", {{"RequestId", "first"}}}};
    // The page is joined into the first argument in place. Lists present in both are appended, a
    // member only the later page has is added, and ResponseMetadata stays that of the first page,
    // so the request id remains "first".
    aws::join_page(joined, Json{{"RouteTables", {{{"RouteTableId", "rtb-2"}}}},
                                {"Other", {1, 2}},
                                {"ResponseMetadata", {{"RequestId", "second"}}}});
    EXPECT_EQ(joined,
              (Json{{"RouteTables", {{{"RouteTableId", "rtb-1"}}, {{"RouteTableId", "rtb-2"}}}},
                    {"ResponseMetadata", {{"RequestId", "first"}}},
                    {"Other", {1, 2}}}));
}

TEST_F(PagingTest, S3FollowsEveryContinuationToken) {
    struct Case {
        const char* what;
        std::vector<std::string> pages;  // the parts of each answer after its objects
        std::size_t objects;             // 0: an error
    };
    // The first case shows that the token decides, not IsTruncated. In the second, "a" returns
    // after "b", so all tokens seen so far have to be remembered.
    const std::vector<Case> cases{
        {"a token on a page not marked truncated",
         {"<IsTruncated>false</IsTruncated><NextContinuationToken>a</NextContinuationToken>",
          "<IsTruncated>false</IsTruncated>"},
         2},
        {"a token given again two pages later",
         {"<IsTruncated>true</IsTruncated><NextContinuationToken>a</NextContinuationToken>",
          "<IsTruncated>true</IsTruncated><NextContinuationToken>b</NextContinuationToken>",
          "<IsTruncated>true</IsTruncated><NextContinuationToken>a</NextContinuationToken>"},
         0},
    };
    for (const auto& c : cases) {
        transport->reset();
        int n = 0;
        for (const auto& tail : c.pages) {
            // Each page carries one object with its own key, p/1, p/2 and so on, so the number of
            // objects equals the number of pages joined.
            const std::string object =
                "<Contents><Key>p/" + std::to_string(++n) + "</Key><Size>1</Size></Contents>";
            transport->reply(url_has("list-type=2"), 200,
                             "<ListBucketResult>" + object + tail + "</ListBucketResult>", 1);
        }
        auto s3 = aws::Session().s3_client();
        if (c.objects == 0) {
            // For S3 a repeated token surfaces as a ValueError, where the test for the
            // model-driven client catches a PaginationError.
            EXPECT_THROW(s3->list_objects("bkt", "p/"), ValueError) << c.what;
            continue;
        }
        EXPECT_EQ(s3->list_objects("bkt", "p/").size(), c.objects) << c.what;
        // The last request must have sent the token of the first page, although that page said it
        // was not truncated.
        EXPECT_NE(transport->requests.back().url.find("continuation-token=a"), std::string::npos)
            << c.what;
    }
}
