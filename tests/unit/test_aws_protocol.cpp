// The EC2 and query codecs driven by the embedded models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "aws/client.hpp"
#include "aws/model.hpp"
#include "aws/protocol.hpp"

using namespace gatewarden;
using aws::ServiceModel;

namespace {

// The fields come back as a sequence of name and value pairs, so the tests below compare the order
// of the fields as well as their content. The model is held by reference, because the operation
// passed on is looked up in that same model.
http::Fields serialize(const std::string& service, const std::string& op, const Json& params) {
    const auto& model = ServiceModel::get(service);
    return aws::serialize_request(model, model.operation(op), params);
}

// Reading goes through parse_reply, the public entry, so a body given here may be read by either
// of the two readers that later tests call directly through aws::detail.
Json parse(const std::string& service, const std::string& op, const std::string& body) {
    const auto& model = ServiceModel::get(service);
    return aws::parse_reply(model, model.operation(op), body);
}

}  // namespace

TEST(AwsModel, OperationsBySnakeCaseOrApiName) {
    const auto& ec2 = ServiceModel::get("ec2");
    // These are the snake_case spellings. The other tests here look up the same model by API name,
    // such as DescribeNatGateways, so operation() has to accept both forms.
    for (const char* op : {"describe_nat_gateways",
                           "create_nat_gateway",
                           "delete_nat_gateway",
                           "describe_addresses",
                           "allocate_address",
                           "describe_account_attributes",
                           "describe_subnets",
                           "describe_vpcs",
                           "describe_vpc_endpoints",
                           "describe_route_tables",
                           "create_route_table",
                           "delete_route_table",
                           "create_route",
                           "replace_route",
                           "delete_route",
                           "associate_route_table",
                           "disassociate_route_table",
                           "replace_route_table_association",
                           "create_tags",
                           "disable_vgw_route_propagation"}) {
        EXPECT_TRUE(ec2.has_operation(op)) << op;
        // This is a round trip: the snake name finds the operation, the operation gives its API
        // name, and snake_case has to lead back to the start. For example describe_vpc_endpoints
        // finds DescribeVpcEndpoints, which turns into describe_vpc_endpoints again. A wrong split
        // of words in either direction shows up here.
        EXPECT_EQ(aws::snake_case(at(ec2.operation(op), "name").get<std::string>()), op);
    }
    EXPECT_EQ(at(ServiceModel::get("sts").operation("assume_role"), "name"), "AssumeRole");
    EXPECT_EQ(ServiceModel::get("cloudwatch").protocol(), "query");
    // The name used for signing differs from the name the model is fetched by: cloudwatch signs as
    // monitoring. Code that signs a request has to ask the model instead of reusing the service
    // name.
    EXPECT_EQ(ServiceModel::get("cloudwatch").signing_name(), "monitoring");
    // An operation the embedded model does not hold is an AttributeError, while a service without
    // a model is a ValueError. Callers can tell the two apart by type.
    EXPECT_THROW(ec2.operation("describe_instances"), AttributeError);
    EXPECT_THROW(ServiceModel::get("iam"), ValueError);
}

TEST(AwsProtocol, Ec2Serialization) {
    // The keys are the names a caller writes, and the wire names differ from them: NatGatewayIds
    // goes out as NatGatewayId.1 and the Values inside a filter as Value.1, Value.2. DryRun is
    // false on purpose, since a false value has to be sent as text and not dropped as if it were
    // absent.
    const http::Fields fields = serialize("ec2", "DescribeNatGateways",
                                          {{"Filter",
                                            {{{"Name", "vpc-id"}, {"Values", {"vpc-1", "vpc-2"}}},
                                             {{"Name", "state"}, {"Values", {"available"}}}}},
                                           {"NatGatewayIds", {"nat-1"}},
                                           {"DryRun", false},
                                           {"MaxResults", 5}});
    // Lists count from 1 at each level, and the inner count starts again for each outer item: the
    // second value of the first filter is Filter.1.Value.2, the first value of the second filter
    // is Filter.2.Value.1. Action and Version come before the parameters.
    const http::Fields expected{{"Action", "DescribeNatGateways"},
                                {"Version", "2016-11-15"},
                                {"Filter.1.Name", "vpc-id"},
                                {"Filter.1.Value.1", "vpc-1"},
                                {"Filter.1.Value.2", "vpc-2"},
                                {"Filter.2.Name", "state"},
                                {"Filter.2.Value.1", "available"},
                                {"NatGatewayId.1", "nat-1"},
                                {"DryRun", "false"},
                                {"MaxResults", "5"}};
    EXPECT_EQ(fields, expected);
    // Tags ride on Tag.N names; an empty list adds nothing.
    const http::Fields tags = serialize(
        "ec2", "CreateTags", {{"Resources", {"rtb-1"}}, {"Tags", {{{"Key", "k"}, {"Value", ""}}}}});
    // An empty string is a value, unlike an empty list: Tag.1.Value is still sent with nothing in
    // it, so a tag without a value keeps its key and value fields paired.
    EXPECT_EQ(tags, (http::Fields{{"Action", "CreateTags"},
                                  {"Version", "2016-11-15"},
                                  {"ResourceId.1", "rtb-1"},
                                  {"Tag.1.Key", "k"},
                                  {"Tag.1.Value", ""}}));
    // The two fields left are Action and Version. In this protocol an empty PublicIps leaves no
    // trace, so the request is the same as one that never named the parameter.
    EXPECT_EQ(serialize("ec2", "DescribeAddresses", {{"PublicIps", Json::array()}}).size(), 2u);
}

TEST(AwsProtocol, IdempotencyTokenFilledOnlyWhenMissing) {
    // No ClientToken is given here, so the serializer has to make one itself. Its value can't be
    // known in advance, which is why the test looks the field up by name and checks its length
    // instead of comparing whole field lists.
    const auto made = serialize("ec2", "CreateNatGateway", {{"SubnetId", "subnet-1"}});
    const auto token = std::find_if(made.begin(), made.end(),
                                    [](const auto& f) { return f.first == "ClientToken"; });
    // This has to be an ASSERT and not an EXPECT: the next line dereferences the iterator, which
    // would be undefined behaviour at end(). The expected length of 36 is that of a UUID in text,
    // 32 hex digits and 4 hyphens.
    ASSERT_NE(token, made.end());
    EXPECT_EQ(token->second.size(), 36u);
    // A caller's own token has to go out unchanged. Repeating a request with the same token is
    // what lets the service recognise the repeat, and a fresh token put over it would defeat that.
    const auto given =
        serialize("ec2", "CreateNatGateway", {{"SubnetId", "subnet-1"}, {"ClientToken", "mine"}});
    EXPECT_NE(
        std::find(given.begin(), given.end(), http::Fields::value_type{"ClientToken", "mine"}),
        given.end());
}

TEST(AwsProtocol, QuerySerialization) {
    const http::Fields fields =
        serialize("cloudwatch", "GetMetricStatistics",
                  {{"Namespace", "AWS/NATGateway"},
                   {"MetricName", "BytesOutToDestination"},
                   {"Dimensions", {{{"Name", "NatGatewayId"}, {"Value", "nat-1"}}}},
                   {"StartTime", "2024-03-05 14:07:09+00:00"},
                   {"EndTime", "2024-03-05T15:07:09.250+01:00"},
                   {"Period", 300},
                   {"Statistics", {"Sum", "Maximum"}}});
    // Lists carry an extra member part before the number here, as in Dimensions.member.1.Name,
    // where the EC2 form has the number directly after the list name. Times are brought to UTC and
    // written with a Z: 15:07:09.250+01:00 becomes 14:07:09.250000Z, with six digits of fraction,
    // while a whole second is written without a fraction.
    const http::Fields expected{{"Action", "GetMetricStatistics"},
                                {"Version", "2010-08-01"},
                                {"Namespace", "AWS/NATGateway"},
                                {"MetricName", "BytesOutToDestination"},
                                {"Dimensions.member.1.Name", "NatGatewayId"},
                                {"Dimensions.member.1.Value", "nat-1"},
                                {"StartTime", "2024-03-05T14:07:09Z"},
                                {"EndTime", "2024-03-05T14:07:09.250000Z"},
                                {"Period", "300"},
                                {"Statistics.member.1", "Sum"},
                                {"Statistics.member.2", "Maximum"}};
    EXPECT_EQ(fields, expected);
    // The query protocol sends an empty list as an empty value.
    const auto empty = serialize("cloudwatch", "GetMetricStatistics",
                                 {{"Namespace", "n"},
                                  {"MetricName", "m"},
                                  {"StartTime", 0},
                                  {"EndTime", 60},
                                  {"Period", 60},
                                  {"Dimensions", Json::array()}});
    // The field is searched for on its own, since the rest of this request is not what matters
    // here. The times are given as plain numbers, 0 and 60, which the serializer also has to
    // accept for a timestamp.
    EXPECT_NE(std::find(empty.begin(), empty.end(), http::Fields::value_type{"Dimensions", ""}),
              empty.end());
}

// The field names of each protocol for what the embedded models hold little
// of: query and location names, flattened and wrapped lists and maps, nested
// prefixes, timestamp formats. Each request is written twice, so that the
// second reads what the first resolved.
TEST(AwsProtocol, FieldNamesOfEachProtocol) {
    // The protocol name is spliced between two raw strings, so the models of both cases have
    // identical shapes and a difference in the output can come from the protocol alone. Each call
    // builds a new model, so nothing resolved for one protocol can reach the other. Inner has the
    // shape In again, which gives a nested prefix without a second structure.
    const auto model_for = [](const std::string& protocol) {
        return std::make_unique<aws::ServiceModel>(Json::parse(R"({
            "metadata": {"protocol": ")" + protocol + R"(", "apiVersion": "2021-02-03"},
            "operations": {"Write": {"name": "Write", "input": {"shape": "In"}}},
            "shapes": {
                "In": {"type": "structure", "members": {
                    "Name": {"shape": "S"},
                    "Located": {"shape": "S", "locationName": "located"},
                    "Queried": {"shape": "S", "queryName": "Q", "locationName": "loc"},
                    "Flat": {"shape": "FlatList"},
                    "Items": {"shape": "L"},
                    "Plain": {"shape": "P"},
                    "Dict": {"shape": "M"},
                    "Pairs": {"shape": "FlatMap"},
                    "When": {"shape": "Unix"},
                    "At": {"shape": "T"},
                    "Ok": {"shape": "B"},
                    "Count": {"shape": "I"},
                    "Token": {"shape": "S", "idempotencyToken": true},
                    "Inner": {"shape": "In"}}},
                "S": {"type": "string"}, "I": {"type": "integer"}, "B": {"type": "boolean"},
                "T": {"type": "timestamp"},
                "Unix": {"type": "timestamp", "timestampFormat": "unixTimestamp"},
                "FlatList": {"type": "list", "flattened": true,
                             "member": {"shape": "S", "locationName": "flat"}},
                "L": {"type": "list", "member": {"shape": "S", "locationName": "item"}},
                "P": {"type": "list", "member": {"shape": "I"}},
                "M": {"type": "map", "key": {"shape": "S"}, "value": {"shape": "I"}},
                "FlatMap": {"type": "map", "flattened": true,
                            "key": {"shape": "S", "locationName": "k"},
                            "value": {"shape": "S", "locationName": "v"}}}})"));
    };
    // The members of Inner are in a different order from the model, which declares Queried before
    // Flat and Items. The expected fields have Inner.Flat and Inner.Items before the queried one,
    // so the output follows the order of the request. When and At hold the same 60, so that only
    // the timestamp format of their shapes separates them.
    const Json params = Json::parse(R"({
        "Name": "n", "Located": "l", "Queried": "q", "Flat": ["a", "b"], "Items": ["i"],
        "Plain": [], "Dict": {"x": 1, "y": 2}, "Pairs": {"p": "v1"}, "When": 60, "At": 60,
        "Ok": true, "Count": 7, "Token": "t",
        "Inner": {"Flat": ["c"], "Items": ["j"], "Queried": "r", "Token": "u"}})");
    // Name has neither a query name nor a location name, so it goes out under its own name in both
    // protocols. That is why it can stand among the shared fields, which come first in the output.
    const http::Fields common{{"Action", "Write"}, {"Version", "2021-02-03"}, {"Name", "n"}};
    // In ec2 a queryName is used as it stands (Q) and a locationName gets a capital first letter
    // (located to Located, k to K). In query the queryName is ignored and the locationName is kept
    // as written (loc, located). A list in ec2 is numbered directly, as in Items.1. In query a
    // wrapped list adds its member's name, Items.item.1, and a flattened one is replaced by it,
    // flat.1. The empty Plain appears only for query.
    const struct {
        std::string protocol;
        http::Fields fields;
    } cases[] = {
        {"ec2",
         {{"Located", "l"},
          {"Q", "q"},
          {"Flat.1", "a"},
          {"Flat.2", "b"},
          {"Items.1", "i"},
          {"Dict.entry.1.key", "x"},
          {"Dict.entry.1.value", "1"},
          {"Dict.entry.2.key", "y"},
          {"Dict.entry.2.value", "2"},
          {"Pairs.1.K", "p"},
          {"Pairs.1.V", "v1"},
          {"When", "60"},
          {"At", "1970-01-01T00:01:00Z"},
          {"Ok", "true"},
          {"Count", "7"},
          {"Token", "t"},
          {"Inner.Flat.1", "c"},
          {"Inner.Items.1", "j"},
          {"Inner.Q", "r"},
          {"Inner.Token", "u"}}},
        {"query",
         {{"located", "l"},
          {"loc", "q"},
          {"flat.1", "a"},
          {"flat.2", "b"},
          {"Items.item.1", "i"},
          {"Plain", ""},
          {"Dict.entry.1.key", "x"},
          {"Dict.entry.1.value", "1"},
          {"Dict.entry.2.key", "y"},
          {"Dict.entry.2.value", "2"},
          {"Pairs.1.k", "p"},
          {"Pairs.1.v", "v1"},
          {"When", "60"},
          {"At", "1970-01-01T00:01:00Z"},
          {"Ok", "true"},
          {"Count", "7"},
          {"Token", "t"},
          {"Inner.flat.1", "c"},
          {"Inner.Items.item.1", "j"},
          {"Inner.loc", "r"},
          {"Inner.Token", "u"}}},
    };
    for (const auto& c : cases) {
        const auto model = model_for(c.protocol);
        http::Fields expected = common;
        // The shared fields have to stay in front, because the comparison below is one of
        // sequences: the same fields in another order would fail.
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(aws::serialize_request(*model, model->operation("Write"), params), expected)
                << c.protocol;
        }
        // A member the input does not have is refused, not sent.
        EXPECT_THROW(aws::serialize_request(*model, model->operation("Write"), {{"Other", "x"}}),
                     KeyError)
            << c.protocol;
    }
}

// The message is compared whole: a fixed heading, then a line for each fault. Its wording copies
// that of Python's botocore, down to the Python type names, so the exact text is part of what the
// validator has to keep.
TEST(AwsProtocol, ValidationListsEveryFault) {
    const auto& ec2 = ServiceModel::get("ec2");
    struct Case {
        const char* op;
        Json params;
        std::vector<std::string> faults;
    };
    // A fault names its parameter by the path to it: a top-level one by name, a nested one as
    // Filter[0].Name. The index counts from 0 here, unlike the field names on the wire, which
    // count from 1. A list parameter given a bare string, as with VpcIds, is a type fault and is
    // not wrapped into a list of one.
    const std::vector<Case> cases{
        {"DescribeVpcs",
         {{"VpcId", "vpc-1"}},
         {"Unknown parameter in input: \"VpcId\", must be one of: Filters, VpcIds, NextToken, "
          "MaxResults, DryRun"}},
        {"CreateRoute",
         {{"DestinationCidrBlock", "0.0.0.0/0"}},
         {"Missing required parameter in input: \"RouteTableId\""}},
        {"DescribeVpcs",
         {{"VpcIds", "vpc-1"}},
         {"Invalid type for parameter VpcIds, value: vpc-1, type: <class 'str'>, valid types: "
          "<class 'list'>, <class 'tuple'>"}},
        {"DescribeNatGateways",
         {{"Filter", {{{"Name", 3}}}}},
         {"Invalid type for parameter Filter[0].Name, value: 3, type: <class 'int'>, valid "
          "types: <class 'str'>"}},
        {"DescribeVpcs",
         {{"DryRun", "yes"}},
         {"Invalid type for parameter DryRun, value: yes, type: <class 'str'>, valid types: "
          "<class 'bool'>"}},
    };
    for (const auto& c : cases) {
        try {
            aws::validate_params(ec2, ec2.operation(c.op), c.params);
            // Without this line a request that wrongly passes would skip the catch block and the
            // case would end green. An exception of another type is not caught here and fails the
            // test by itself.
            ADD_FAILURE() << c.op << " accepted " << c.params.dump();
        } catch (const aws::ParamValidationError& e) {
            std::string expected = "Parameter validation failed:";
            for (const auto& f : c.faults) {
                expected += "\n" + f;
            }
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    const auto& sts = ServiceModel::get("sts");
    // The throw is enough here, without its text. A session name of one character is a string and
    // a known parameter, so this is about limits on a value and not about names or types.
    EXPECT_THROW(aws::validate_params(sts, sts.operation("AssumeRole"),
                                      {{"RoleArn", "arn:aws:iam::1:role/abcdefghijklmnopqrst"},
                                       {"RoleSessionName", "x"}}),
                 aws::ParamValidationError);
}

TEST(AwsProtocol, Ec2ReplyParsing) {
    // The body covers what a reply may leave out or add: an empty tagSet in the first gateway,
    // none at all in the second, an element the model does not know, and times with a fraction of
    // zero and of one digit.
    const std::string body = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeNatGatewaysResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
    <requestId>req-1</requestId>
    <natGatewaySet>
        <item>
            <createTime>2024-03-05T14:07:09.000Z</createTime>
            <natGatewayAddressSet>
                <item><allocationId>eipalloc-1</allocationId><publicIp>3.3.3.3</publicIp>
                      <isPrimary>true</isPrimary></item>
            </natGatewayAddressSet>
            <natGatewayId>nat-1</natGatewayId>
            <state>available</state>
            <tagSet/>
            <unknownNewField>ignored</unknownNewField>
        </item>
        <item><natGatewayId>nat-2</natGatewayId><deleteTime>2024-03-05T14:07:09.5Z</deleteTime>
        </item>
    </natGatewaySet>
</DescribeNatGatewaysResponse>)";
    // An empty element and an absent one differ: tagSet written as empty gives Tags as an empty
    // list, while nat-2, without one, has no Tags key. A fraction of .000 vanishes and .5 becomes
    // .500000. The requestId at the top of the reply moves into ResponseMetadata.
    const Json expected = Json::parse(R"({
        "NatGateways": [
            {"CreateTime": "2024-03-05 14:07:09+00:00",
             "NatGatewayAddresses": [{"AllocationId": "eipalloc-1", "PublicIp": "3.3.3.3",
                                      "IsPrimary": true}],
             "NatGatewayId": "nat-1", "State": "available", "Tags": []},
            {"DeleteTime": "2024-03-05 14:07:09.500000+00:00", "NatGatewayId": "nat-2"}],
        "ResponseMetadata": {"RequestId": "req-1"}})");
    EXPECT_EQ(parse("ec2", "DescribeNatGateways", body), expected);

    const std::string attributes = R"(<DescribeAccountAttributesResponse>
        <accountAttributeSet><item><attributeName>vpc-max-elastic-ips</attributeName>
        <attributeValueSet><item><attributeValue>5</attributeValue></item></attributeValueSet>
        </item></accountAttributeSet></DescribeAccountAttributesResponse>)";
    // The value 5 stays the string "5", because its type comes from the model and not from how the
    // text looks. The body has no requestId, and then the result has no ResponseMetadata at all,
    // not an empty one.
    EXPECT_EQ(parse("ec2", "DescribeAccountAttributes", attributes),
              Json::parse(R"({"AccountAttributes": [{"AttributeName": "vpc-max-elastic-ips",
                  "AttributeValues": [{"AttributeValue": "5"}]}]})"));
    // The text true becomes a JSON boolean, again by the type in the model, and the lower-case
    // element return gives the member Return.
    EXPECT_EQ(parse("ec2", "CreateRoute",
                    "<CreateRouteResponse><return>true</return>"
                    "</CreateRouteResponse>"),
              Json::parse(R"({"Return": true})"));
}

// Binary mode keeps line endings as they are on each platform, which the exact text comparisons
// depend on. A file that can't be opened gives an empty string and no error, so a missing
// expectation shows up as a mismatch in the calling test.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Real moto replies (capture.py beside them) read into exactly the Json the
// layer has always made of them: member names, order, types, timestamp form.
TEST(AwsProtocol, RecordedRepliesReadAsBefore) {
    // GW_TEST_DATA_DIR is a macro that has to be defined when this file is compiled. A folder that
    // does not exist makes directory_iterator throw, so the test fails instead of passing over
    // nothing.
    const std::filesystem::path folder = std::filesystem::path(GW_TEST_DATA_DIR) / "aws_replies";
    std::size_t samples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".xml") {
            continue;
        }
        // The file name carries the operation: DescribeRouteTables.xml is read as a reply to
        // DescribeRouteTables. A new recording therefore needs the API name as its stem and a
        // .json file of the same stem beside it.
        const std::string op = entry.path().stem().string();
        // Whatever is not AssumeRole is taken for an EC2 operation. A recording from a third
        // service needs a choice of its own here, and also in the test of recorded replies further
        // down, which repeats the rule.
        const std::string service = op == "AssumeRole" ? "sts" : "ec2";
        // replace_extension changes the path it is called on, and the path of a directory entry is
        // const, so it works on a copy.
        const std::string expected =
            file_text(std::filesystem::path(entry.path()).replace_extension(".json"));
        // The comparison is of text and not of Json values, so the order of members and the form
        // of numbers count too. dump() ends without a newline and the expected files have one,
        // hence the added one.
        EXPECT_EQ(parse(service, op, file_text(entry.path())).dump() + "\n", expected) << op;
        ++samples;
    }
    // The loop would be content with a folder that holds few or no recordings. This lower bound
    // makes the test fail if the samples go missing, and more can be added without touching it.
    EXPECT_GE(samples, 15u);
}

TEST(AwsProtocol, QueryReplyParsing) {
    // In the query protocol the result sits in an element of its own, AssumeRoleResult, next to
    // ResponseMetadata. The parser has to step into the first and still pick up the second from
    // outside it.
    const std::string body =
        R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleResult>
    <Credentials><AccessKeyId>ASIA1</AccessKeyId><SecretAccessKey>s</SecretAccessKey>
      <SessionToken>t</SessionToken><Expiration>2024-03-05T15:07:09Z</Expiration></Credentials>
    <PackedPolicySize>6</PackedPolicySize>
  </AssumeRoleResult>
  <ResponseMetadata><RequestId>req-2</RequestId></ResponseMetadata>
</AssumeRoleResponse>)";
    EXPECT_EQ(parse("sts", "AssumeRole", body), Json::parse(R"({
        "Credentials": {"AccessKeyId": "ASIA1", "SecretAccessKey": "s", "SessionToken": "t",
                        "Expiration": "2024-03-05 15:07:09+00:00"},
        "PackedPolicySize": 6, "ResponseMetadata": {"RequestId": "req-2"}})"));
    const std::string stats = R"(<GetMetricStatisticsResponse><GetMetricStatisticsResult>
        <Label>BytesOut</Label><Datapoints><member><Sum>1.5E3</Sum><Unit>Bytes</Unit>
        <Timestamp>2024-03-05T14:00:00Z</Timestamp></member></Datapoints>
        </GetMetricStatisticsResult></GetMetricStatisticsResponse>)";
    // Neither wrapper element shows in the result: Label and Datapoints stand at the top, and the
    // member elements turn into items of an array. The exponent form 1.5E3 is read as the number
    // 1500.0.
    EXPECT_EQ(parse("cloudwatch", "GetMetricStatistics", stats), Json::parse(R"({
        "Label": "BytesOut", "Datapoints": [{"Timestamp": "2024-03-05 14:00:00+00:00",
        "Sum": 1500.0, "Unit": "Bytes"}]})"));
    // Numbers read as Python's float() reads them; other text is a clear error.
    const auto sum = [](const std::string& text) {
        // The root element is just R here and the values are still found, so the reader does not
        // depend on the name of the root. The text goes in unescaped, so it has to be free of
        // markup characters.
        return parse("cloudwatch", "GetMetricStatistics",
                     "<R><GetMetricStatisticsResult><Datapoints><member><Sum>" + text +
                         "</Sum></member></Datapoints></GetMetricStatisticsResult></R>");
    };
    // Spaces around the number and a leading plus sign are accepted: " +2.5e1 " is 25.0.
    EXPECT_EQ(at(at(at(sum(" +2.5e1 "), "Datapoints"), 0), "Sum"), 25.0);
    // The whole text has to be a number. "1.5 kB" starts with one and is still refused, and an
    // empty element is an error and not zero.
    for (const char* bad : {"", "1.5 kB", "abc"}) {
        EXPECT_THROW(sum(bad), ValueError) << bad;
    }
}

TEST(AwsProtocol, ErrorReplies) {
    struct Case {
        long status;
        const char* body;
        const char* code;
        const char* message;
    };
    // The first three bodies hold the error at different depths: under Response and Errors, under
    // ErrorResponse, and as the root itself. A body without such an element, or an empty one,
    // falls back to the status: 503 gives the code "503" and the text Service Unavailable. If
    // there is a code but no message, the message is Unknown and not the text for the status, as
    // the Blocked case shows.
    const std::vector<Case> cases{
        {400,
         "<Response><Errors><Error><Code>InvalidVpcID.NotFound</Code><Message>The vpc ID 'vpc-1' "
         "does not exist</Message></Error></Errors><RequestID>r</RequestID></Response>",
         "InvalidVpcID.NotFound", "The vpc ID 'vpc-1' does not exist"},
        {403,
         "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no</Message>"
         "</Error><RequestId>r</RequestId></ErrorResponse>",
         "AccessDenied", "no"},
        {404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>", "NoSuchKey", "gone"},
        {500, "<html><body>oops</body></html>", "500", "Internal Server Error"},
        {503, "", "503", "Service Unavailable"},
        {400, "<Response><Errors><Error><Code>Blocked</Code></Error></Errors></Response>",
         "Blocked", "Unknown"},
    };
    for (const auto& c : cases) {
        const auto error = aws::parse_error(c.status, c.body);
        EXPECT_EQ(error.code, c.code) << c.body;
        EXPECT_EQ(error.message, c.message) << c.body;
    }
}

TEST(AwsProtocol, Timestamps) {
    // Digits past the sixth are cut and not rounded: .123456789 gives .123456. Offsets are taken
    // out to reach UTC, so 00:30 at -01:00 is 01:30. A date alone means midnight UTC. Numbers,
    // also when written as strings, are seconds since 1970: 1709647629 is 19787 days and 50829
    // seconds, which is 14:07:09 on 2024-03-05. The 1969 case lies one second before zero and has
    // to work with a negative count.
    const std::vector<std::pair<Json, std::string>> cases{
        {"2024-03-05T14:07:09Z", "2024-03-05 14:07:09+00:00"},
        {"2024-03-05T14:07:09.000Z", "2024-03-05 14:07:09+00:00"},
        {"2024-03-05T14:07:09.123456789Z", "2024-03-05 14:07:09.123456+00:00"},
        {"2024-03-05 16:07:09+02:00", "2024-03-05 14:07:09+00:00"},
        {"2024-03-05T00:30:00-01:00", "2024-03-05 01:30:00+00:00"},
        {"2024-02-29", "2024-02-29 00:00:00+00:00"},
        {1709647629, "2024-03-05 14:07:09+00:00"},
        {"1709647629.5", "2024-03-05 14:07:09.500000+00:00"},
        {"1969-12-31T23:59:59Z", "1969-12-31 23:59:59+00:00"},
    };
    for (const auto& [in, out] : cases) {
        const auto t = aws::parse_timestamp(in);
        // The ASSERT guards the dereference below it, since a time that can't be read comes back
        // empty.
        ASSERT_TRUE(t) << in;
        EXPECT_EQ(aws::timestamp_text(*t), out) << in;
    }
    // Unreadable input gives an empty result and no exception. true must not pass as the number 1,
    // a month of 13 is refused, and the last two are numbers too large for any 64-bit count of
    // seconds, which have to be refused and not wrapped round to some other date.
    for (const Json& bad : {Json("yesterday"), Json("2024-13-01"), Json(true), Json(), Json("."),
                            Json("99999999999999999999"), Json(1e300)}) {
        EXPECT_FALSE(aws::parse_timestamp(bad)) << bad;
    }
}

namespace {

// A model with what the embedded ones hold little or none of: flattened lists
// and maps, a map, two members read from one element, a wrapped result.
const aws::ServiceModel& reading_model() {
    // The model is built at the first call and lives to the end of the program, so the references
    // to its operations that the tests keep stay valid. Count and Alias both read the element
    // Count, one as an integer and one as a string. Inner has the shape Out itself, so replies can
    // nest as deep as a test needs.
    static const aws::ServiceModel model(Json::parse(R"({
        "metadata": {"protocol": "query", "apiVersion": "2020-01-01"},
        "operations": {
            "Read": {"name": "Read", "output": {"shape": "Out"}},
            "Wrapped": {"name": "Wrapped",
                        "output": {"shape": "Out", "resultWrapper": "WrappedResult"}},
            "Nothing": {"name": "Nothing"}},
        "shapes": {
            "Out": {"type": "structure", "members": {
                "Name": {"shape": "S"},
                "Count": {"shape": "I"},
                "Flat": {"shape": "FlatList"},
                "Pairs": {"shape": "FlatMap", "locationName": "pair"},
                "Dict": {"shape": "M"},
                "Alias": {"shape": "S", "locationName": "Count"},
                "Items": {"shape": "L"},
                "When": {"shape": "T"},
                "Ok": {"shape": "B"},
                "Ratio": {"shape": "D"},
                "Inner": {"shape": "Out"}}},
            "S": {"type": "string"}, "I": {"type": "integer"}, "T": {"type": "timestamp"},
            "B": {"type": "boolean"}, "D": {"type": "double"},
            "FlatList": {"type": "list", "flattened": true,
                         "member": {"shape": "S", "locationName": "flat"}},
            "FlatMap": {"type": "map", "flattened": true,
                        "key": {"shape": "S", "locationName": "k"},
                        "value": {"shape": "S", "locationName": "v"}},
            "M": {"type": "map", "key": {"shape": "S"}, "value": {"shape": "I"}},
            "L": {"type": "list", "member": {"shape": "S", "locationName": "member"}}}})"));
    return model;
}

// What a reader made of a body: its result, or the text of its error.
std::string outcome(const std::function<Json()>& read) {
    // The prefix keeps the two kinds of outcome apart, since no JSON text begins with the letter
    // e. That lets a test compare results and errors as plain strings, and tell an error by how
    // the string starts.
    try {
        return read().dump();
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

}  // namespace

// The one-pass reader reads plain XML exactly as the document reader does and
// leaves everything else to it, so that parse_reply gives what the document
// reader always gave: results, and errors word for word.
TEST(AwsProtocol, OnePassReaderMatchesTheDocumentReader) {
    struct Case {
        const char* op;
        std::string body;
        bool plain;  // read by the one-pass reader itself
    };
    // The first and fifth bodies are used again by index after the loop, so new cases belong after
    // them. The body with a zero byte is built with its length, 23, because a string made from the
    // bare literal would end at that byte. One body has both a bad Count and a wrong end tag after
    // it: a reader that stops at the first fault it meets may report a different one from a reader
    // that checks the whole document first.
    const std::vector<Case> cases{
        {"Read", R"(  <?xml version="1.0" encoding="UTF-8"?>
<!-- before --><t:R xmlns:t="urn:t" a='1>2' b = "x">
  <requestId>req-1</requestId>
  <flat>one</flat><t:Name attr="v">  <!--c-->a &amp; b &lt;&gt; &quot;&apos; &#65;&#x42;&#xE9;&#x1F600;<!--d-->tail</t:Name>
  <Count>7</Count><Count>8</Count>
  <unknown><deep><deeper x="1"/>text</deep></unknown>
  <flat><![CDATA[<two> & ]]></flat><flat/>
  <pair><k>b</k><v>1</v></pair><pair><v>2</v><k>a</k></pair><pair><k>b</k><v>3</v></pair>
  <Dict><entry><key>x</key><value>1</value></entry><entry><value>2</value></entry></Dict>
  <Items><member>m1</member><member>  </member><member><![CDATA[]]>later</member></Items>
  <When>2024-03-05T14:07:09.5Z</When><Ok>true</Ok><Ratio> 1.5E3 </Ratio>
  <Inner><Name>line&#13;
one&#10;two
three</Name><Inner/></Inner>
</t:R><!-- after -->
)",
         true},
        {"Read", "<R><requestId>r1</requestId><ResponseMetadata><Other/></ResponseMetadata></R>",
         true},
        {"Read",
         "<R><ResponseMetadata><RequestId>a</RequestId><RequestId>b</RequestId>"
         "</ResponseMetadata><requestId>x</requestId><ResponseMetadata><RequestId>c</RequestId>"
         "</ResponseMetadata><Name/></R>",
         true},
        {"Read", "<R/>", true},
        // A nested structure read between the items of its parent's
        // flattened members.
        {"Read",
         "<R><flat>a</flat><Inner><flat>x</flat><pair><k>q</k><v>1</v></pair><Name>i</Name>"
         "<Inner><flat>y</flat></Inner><flat>z</flat></Inner><pair><k>p</k><v>2</v></pair>"
         "<flat>b</flat><Name>n</Name><pair><k>r</k><v>3</v></pair></R>",
         true},
        {"Read", "\r\n<R>\r\n<Name>a\r\nb\rc</Name>\r\n</R>\r\n", true},
        {"Wrapped",
         "<WrappedResponse><WrappedResult><Name>n</Name></WrappedResult><WrappedResult><Name>m"
         "</Name></WrappedResult><ResponseMetadata><RequestId>r</RequestId></ResponseMetadata>"
         "</WrappedResponse>",
         true},
        {"Wrapped", "<WrappedResponse><Other><Name>n</Name></Other></WrappedResponse>", true},
        {"Nothing", "<NothingResponse><requestId>r</requestId><Name>n</Name></NothingResponse>",
         true},
        // Left to the document reader: encodings, document types, other
        // entities, processing instructions, faults of markup or of values.
        {"Read", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><Name>caf\xe9</Name></R>",
         false},
        {"Read", "\xef\xbb\xbf<R><Name>n</Name></R>", false},
        {"Read", "<!DOCTYPE R><R><Name>n</Name></R>", false},
        {"Read", "<R><Name>a&nbsp;b &AMP; &#X41; &#; &#0; & c</Name></R>", false},
        {"Read", "<R><?pi x?><Name>n</Name></R>", false},
        {"Read", "text<R><Name>n</Name></R>", false},
        {"Read", "<R><Name>n</Name></R><R><Name>m</Name></R>", false},
        {"Read", std::string("<R><Name>a\0b</Name></R>", 23), false},
        {"Read", "<R><Name>n</Nam></R>", false},
        {"Read", "<R><Name>n</Name>", false},
        {"Read", "<R><Name a=\"1\"b=\"2\">n</Name></R>", false},
        {"Read", "<R><1Name>n</1Name></R>", false},
        {"Read", "<R><Count>seven</Count><Name>n</Name></R>", false},
        {"Read", "<R><Count>seven</Count><Name>n</Nam></R>", false},
        {"Read", "<R><When>yesterday</When></R>", false},
    };
    const auto& model = reading_model();
    for (const auto& c : cases) {
        const Json& op = model.operation(c.op);
        const auto one_pass = aws::detail::read_reply_one_pass(model, op, c.body);
        // The document reader sets the standard for each case. It may throw, so its result is
        // taken through outcome, which turns an error into text that can be compared like any
        // other.
        const std::string document =
            outcome([&] { return aws::detail::read_reply_document(model, op, c.body); });
        // This pins which reader does the work. Without it, a one-pass reader that gave up on
        // plain bodies would go unnoticed, because the document reader would step in and the
        // results would still be right.
        EXPECT_EQ(one_pass.has_value(), c.plain) << c.body;
        if (one_pass) {
            EXPECT_EQ(one_pass->dump(), document) << c.body;
        }
        // This holds for both kinds of case: where the one-pass reader declines, parse_reply has
        // to give the document reader's result or its exact error text.
        EXPECT_EQ(outcome([&] { return aws::parse_reply(model, op, c.body); }), document) << c.body;
    }
    // A few values pinned, not only held against the other reader.
    const auto read = aws::parse_reply(model, model.operation("Read"), cases[0].body);
    // The element holds blanks, a comment, the text, a second comment and then the word tail. The
    // value is the first text that is not blank, with its entities and character references
    // replaced; what follows the second comment is not joined to it.
    EXPECT_EQ(at(read, "Name"), "a & b <> \"' AB\xc3\xa9\xf0\x9f\x98\x80");
    // The flat elements stand apart in the body, with other members between them, and are gathered
    // in order. The CDATA text keeps its markup characters and its last space, and the empty
    // element counts as an empty string.
    EXPECT_EQ(at(read, "Flat"), Json::parse(R"(["one", "<two> & ", ""])"));
    // The key b comes twice. The later value 3 wins, but b keeps its first place before a. The
    // pair for a has its value before its key, so neither can be assumed to come first.
    EXPECT_EQ(at(read, "Pairs"), Json::parse(R"({"b": "3", "a": "2"})"));
    // Here the opposite holds: of two Count elements, 7 and 8, the first one counts for a member
    // that is not a list. Alias reads the same element and has to see the 7 as well, as a string.
    EXPECT_EQ(at(read, "Count"), 7);
    EXPECT_EQ(at(read, "Alias"), "7");
    // The carriage return written as &#13; stays in the value, and both the line break written as
    // &#10; and the plain ones in the body come out as a newline.
    EXPECT_EQ(at(at(read, "Inner"), "Name"), "line\r\none\ntwo\nthree");
    EXPECT_EQ(at(read, "ResponseMetadata"), Json::parse(R"({"RequestId": "req-1"})"));
    // Flattened items of three levels are mixed in this body. The outer list has to go on with b
    // after Inner has gathered x and z, and Inner with z after its own Inner has taken y, so each
    // level needs its own unfinished lists. The expected members follow the order of the model:
    // Name is first, though it comes near the end of the body.
    EXPECT_EQ(aws::parse_reply(model, model.operation("Read"), cases[4].body),
              Json::parse(R"({"Name": "n", "Flat": ["a", "b"], "Pairs": {"p": "2", "r": "3"},
                              "Inner": {"Name": "i", "Flat": ["x", "z"], "Pairs": {"q": "1"},
                                        "Inner": {"Flat": ["y"]}}})"));
}

// The recorded replies are plain: the one-pass reader reads each itself.
TEST(AwsProtocol, OnePassReaderReadsRecordedReplies) {
    const std::filesystem::path folder = std::filesystem::path(GW_TEST_DATA_DIR) / "aws_replies";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".xml") {
            continue;
        }
        const std::string op = entry.path().stem().string();
        const auto& model = ServiceModel::get(op == "AssumeRole" ? "sts" : "ec2");
        const std::string body = file_text(entry.path());
        const auto one_pass = aws::detail::read_reply_one_pass(model, model.operation(op), body);
        // Failing here means that a real reply needed the document reader, which would still give
        // the right result but not by the quick way. The ASSERT also guards the dereference below.
        ASSERT_TRUE(one_pass) << op;
        EXPECT_EQ(*one_pass, aws::detail::read_reply_document(model, model.operation(op), body))
            << op;
    }
}

// A listing read with one of its lists packed item by item holds what the
// whole reply holds: the same items, in order, and the rest of the reply
// without the list; the same error for a reply that gives one. Whichever
// reader reads it, and whatever the member is (a flattened list, one of
// members, one nested again under another member, none, no list).
TEST(AwsProtocol, PackedListingsHoldWhatTheWholeReplyHolds) {
    // Among these bodies are lists that are empty, repeated or absent, a reply of blanks, markup
    // that does not close, and two that the one-pass reader leaves to the other reader, with a
    // document type and with an entity XML does not define. The expected outcome is not written
    // down, as it is taken from parse_reply for each.
    const std::vector<std::pair<const char*, std::string>> bodies{
        {"Read",
         "<R><requestId>r</requestId><Items><member>a</member><member/><member>c</member></Items>"
         "<Name>n</Name></R>"},
        {"Read",
         "<R><flat>a</flat><Inner><flat>x</flat><Items><member>i</member></Items>"
         "<Inner><flat>y</flat></Inner><flat>z</flat></Inner><flat>b</flat><Name>n</Name></R>"},
        {"Read", "<R><Items/><Items><member>later</member></Items></R>"},
        {"Read", "<R><Name>n</Name></R>"},
        {"Read", "<R/>"},
        {"Read", "  "},
        {"Read", "<!DOCTYPE R><R><Items><member>a</member></Items><flat>f</flat></R>"},
        {"Read", "<R><Items><member>a&nbsp;</member></Items></R>"},
        {"Read", "<R><Items><member>a</member></Items><Name>n</Nam></R>"},
        {"Wrapped",
         "<WrappedResponse><WrappedResult><Items><member>w</member></Items><flat>f</flat>"
         "</WrappedResult></WrappedResponse>"},
        {"Nothing", "<NothingResponse><Items><member>a</member></Items></NothingResponse>"},
    };
    const auto& model = reading_model();
    for (const auto& [op_name, body] : bodies) {
        const Json& op = model.operation(op_name);
        // The four names stand for the kinds of member a caller may ask for: a wrapped list, a
        // flattened one, a plain string, and a name the model does not have. Flat also occurs
        // inside Inner in one body, where it has to stay in the reply and not be packed.
        for (const std::string member : {"Items", "Flat", "Name", "Missing"}) {
            const std::string whole = outcome([&] { return aws::parse_reply(model, op, body); });
            // The whole reply is put together again from its parts: the reply without the list,
            // then the unpacked items under the member's name. The body is passed as a copy
            // because later calls and the failure messages still need it.
            const std::string packed = outcome([&] {
                aws::PackedListing listing =
                    aws::parse_reply_packed(model, op, std::string(body), member);
                EXPECT_EQ(listing.member, member);
                Json back = listing.reply;
                if (listing.listed) {
                    Json items = Json::array();
                    for (const PackedJson& item : listing.items) {
                        items.push_back(item.unpack());
                    }
                    back[member] = items;
                } else {
                    // When no list was found, whatever the member holds has to remain in the reply
                    // itself, and the items have to be empty.
                    EXPECT_TRUE(listing.items.empty()) << body;
                }
                return back;
            });
            // For a reply that can't be read, the two error texts have to match, and there is no
            // JSON to go on with. The check relies on the prefix that outcome puts before an
            // error.
            if (whole.starts_with("error")) {
                EXPECT_EQ(packed, whole) << body << " " << member;
                continue;
            }
            // The list was put back at the end.
            Json expected = Json::parse(whole);
            // A member counts as listed only if the whole reply has it as an array. Name is
            // present in several bodies but is a string, so it stays in the reply and listed has
            // to be false.
            const bool listed = expected.contains(member) && expected.at(member).is_array();
            if (listed) {
                // The items are copied out before the erase destroys them. Erasing first is also
                // what moves the key to the end: assigning to a key that exists would leave it in
                // its old place, and the text comparison below would fail on the order alone.
                Json items = expected.at(member);
                expected.erase(member);
                expected[member] = std::move(items);
            }
            EXPECT_EQ(packed, expected.dump()) << body << " " << member;
            // The text above can't settle this by itself: a list left in the reply as its last
            // member would give the same text as one that was packed and put back. The flag tells
            // the two apart.
            EXPECT_EQ(aws::parse_reply_packed(model, op, std::string(body), member).listed, listed)
                << body << " " << member;
        }
    }
    // A recorded listing of EC2 itself.
    const auto& ec2 = ServiceModel::get("ec2");
    const std::string body = file_text(std::filesystem::path(GW_TEST_DATA_DIR) / "aws_replies" /
                                       "DescribeRouteTables.xml");
    const Json whole = aws::parse_reply(ec2, ec2.operation("DescribeRouteTables"), body);
    const aws::PackedListing listing = aws::parse_reply_packed(
        ec2, ec2.operation("DescribeRouteTables"), std::string(body), "RouteTables");
    ASSERT_TRUE(listing.listed);
    // The sizes have to agree before the loop, which indexes both lists with one counter.
    ASSERT_EQ(listing.items.size(), at(whole, "RouteTables").size());
    for (std::size_t i = 0; i < listing.items.size(); ++i) {
        EXPECT_EQ(listing.items[i].unpack().dump(), at(whole, "RouteTables")[i].dump());
    }
    Json rest = whole;
    rest.erase("RouteTables");
    // The rest has to match as text too, so taking the list out must not change the order or the
    // form of the other members.
    EXPECT_EQ(listing.reply.dump(), rest.dump());
}

// Each kind of value a request member may take, right and wrong, for what the
// embedded models hold little of: a request passes only when no check fails,
// and a failing one is worded as before. Each is checked twice, so that the
// second reads what the first resolved.
TEST(AwsProtocol, ValidationOfEachKindOfValue) {
    // The list Odd differs from Names in its min of 1.5, which is not a whole number. In has the
    // required member Id and is also the shape of Inner, so the requirement applies again one
    // level down.
    static const aws::ServiceModel model(Json::parse(R"({
        "metadata": {"protocol": "query", "apiVersion": "2020-01-01"},
        "operations": {"Check": {"name": "Check", "input": {"shape": "In"}}},
        "shapes": {
            "In": {"type": "structure", "required": ["Id"], "members": {
                "Id": {"shape": "Id"}, "Count": {"shape": "Count"}, "Ratio": {"shape": "D"},
                "When": {"shape": "T"}, "Data": {"shape": "Blob"}, "Tags": {"shape": "Tags"},
                "Names": {"shape": "Names"}, "Odd": {"shape": "Odd"}, "Any": {"shape": "Any"},
                "Inner": {"shape": "In"}}},
            "Id": {"type": "string", "min": 2}, "Count": {"type": "integer", "min": 1},
            "D": {"type": "double"}, "T": {"type": "timestamp"}, "Blob": {"type": "blob"},
            "Any": {"type": "document"},
            "Tags": {"type": "map", "key": {"shape": "Id"}, "value": {"shape": "Count"}},
            "Names": {"type": "list", "min": 1, "member": {"shape": "Id"}},
            "Odd": {"type": "list", "min": 1.5, "member": {"shape": "Id"}}}})"));
    // The first request passes with a member of each kind, including a whole number for the double
    // Ratio, a string for the blob and a mixed list for the document. The others have one fault
    // each. A min on a string or list is a length, so "a" is reported as value 1 and not by its
    // text, while a min on a number is reported with the number itself. A request that is not an
    // object at all is reported with an empty parameter name.
    const struct {
        Json params;
        std::string fault;  // empty when the request passes
    } cases[] = {
        {{{"Id", "ab"},
          {"Count", 1},
          {"Ratio", 1},
          {"When", "2024-03-05T14:07:09Z"},
          {"Data", "x"},
          {"Tags", {{"k", 3}}},
          {"Names", {"xy"}},
          {"Odd", Json::array()},
          {"Any", {1, "two"}},
          {"Inner", {{"Id", "cd"}, {"Ratio", 0.5}}}},
         ""},
        {{{"Id", "a"}}, "Invalid length for parameter Id, value: 1, valid min length: 2"},
        {{{"Id", 12}},
         "Invalid type for parameter Id, value: 12, type: <class 'int'>, valid types: <class "
         "'str'>"},
        {{{"Id", "ab"}, {"Count", 0}},
         "Invalid value for parameter Count, value: 0, valid min value: 1"},
        {{{"Id", "ab"}, {"Count", 1.5}},
         "Invalid type for parameter Count, value: 1.5, type: <class 'float'>, valid types: "
         "<class 'int'>"},
        {{{"Id", "ab"}, {"Ratio", "1"}},
         "Invalid type for parameter Ratio, value: 1, type: <class 'str'>, valid types: <class "
         "'float'>, <class 'decimal.Decimal'>, <class 'int'>"},
        {{{"Id", "ab"}, {"When", "soon"}},
         "Invalid type for parameter When, value: soon, type: <class 'str'>, valid types: "
         "<class 'datetime.datetime'>, <class 'str'>"},
        {{{"Id", "ab"}, {"Data", 1}},
         "Invalid type for parameter Data, value: 1, type: <class 'int'>, valid types: <class "
         "'bytes'>, <class 'bytearray'>"},
        {{{"Id", "ab"}, {"Tags", {{"k", "v"}}}},
         "Invalid type for parameter Tags.k, value: v, type: <class 'str'>, valid types: <class "
         "'int'>"},
        {{{"Id", "ab"}, {"Tags", {"k"}}},
         "Invalid type for parameter Tags, value: ['k'], type: <class 'list'>, valid types: "
         "<class 'dict'>"},
        {{{"Id", "ab"}, {"Names", Json::array()}},
         "Invalid length for parameter Names, value: 0, valid min length: 1"},
        {{{"Id", "ab"}, {"Names", {"xy", "z"}}},
         "Invalid length for parameter Names[1], value: 1, valid min length: 2"},
        {{{"Id", "ab"}, {"Inner", {{"Ratio", 1}}}}, "Missing required parameter in Inner: \"Id\""},
        {{{"Id", "ab"}, {"Inner", "x"}},
         "Invalid type for parameter Inner, value: x, type: <class 'str'>, valid types: <class "
         "'dict'>"},
        {Json::array(),
         "Invalid type for parameter , value: [], type: <class 'list'>, valid types: <class "
         "'dict'>"},
    };
    const Json& op = model.operation("Check");
    for (const auto& c : cases) {
        // A request that passes is expected as null, the text of the empty Json that the lambda
        // below returns after the call. validate_params speaks by throwing, and the lambda turns
        // its silence into something outcome can show.
        const std::string expected =
            c.fault.empty() ? "null" : "error: Parameter validation failed:\n" + c.fault;
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(outcome([&] {
                          aws::validate_params(model, op, c.params);
                          return Json();
                      }),
                      expected)
                << c.params.dump();
        }
    }
}

TEST(AwsProtocol, AnOperationWithoutInputTakesNoParameters) {
    const auto& model = reading_model();
    const Json& nothing = model.operation("Nothing");
    EXPECT_NO_THROW(aws::validate_params(model, nothing, Json::object()));
    EXPECT_EQ(outcome([&] {
                  // Both unknown names are reported, in the order of the request, so the check
                  // does not stop at the first. The list of allowed names is empty, and the text
                  // after "must be one of: " ends with the space; the expected string has to keep
                  // it.
                  aws::validate_params(model, nothing, {{"X", 1}, {"Y", 2}});
                  return Json();
              }),
              "error: Parameter validation failed:\n"
              "Unknown parameter in input: \"X\", must be one of: \n"
              "Unknown parameter in input: \"Y\", must be one of: ");
    // With nothing to send, the request is still complete: Action and Version are written without
    // any input shape.
    EXPECT_EQ(aws::serialize_request(model, nothing, Json::object()),
              (http::Fields{{"Action", "Nothing"}, {"Version", "2020-01-01"}}));
}

// XML nested far deeper than any reply is read without a walk down its
// depth: an element the model does not know is passed over, and the model's
// shapes nest a few levels only; an error reply is searched near its root.
TEST(AwsProtocol, RepliesNestedVeryDeepAreReadWithoutWalkingTheirDepth) {
    // A function that called itself for each level would need 200,000 stack frames at once, far
    // more than a usual stack has room for, so such a walk would end the test program and not just
    // fail a check. The text stays small by comparison, 13 bytes a level or about 2.6 MB.
    constexpr std::size_t kDeep = 200'000;
    std::string deep;
    for (std::size_t i = 0; i < kDeep; ++i) {
        deep += "<item>";
    }
    for (std::size_t i = 0; i < kDeep; ++i) {
        deep += "</item>";
    }
    const std::string listing =
        "<DescribeNatGatewaysResponse><requestId>r</requestId>"
        "<natGatewaySet><item><natGatewayId>nat-1</natGatewayId>"
        "<tagSet>" +
        deep +
        "</tagSet></item></natGatewaySet>"
        "</DescribeNatGatewaysResponse>";
    // The deep text sits inside tagSet. Its outermost item is read as a tag, and the item inside
    // that one is no member of a tag, so all the rest is passed over there.
    const Json reply = parse("ec2", "DescribeNatGateways", listing);
    EXPECT_EQ(at(at(at(reply, "NatGateways"), 0), "NatGatewayId"), "nat-1");
    // One tag results and not 200,000, because items inside an item do not belong to the list.
    EXPECT_EQ(at(at(at(reply, "NatGateways"), 0), "Tags").size(), 1u);

    const auto& model = ServiceModel::get("ec2");
    // The same body has to get through the packing reader as well, which takes its own copy. Here
    // the packed list is NatGateways, so the deep text lies within a single packed item.
    const auto packed = aws::parse_reply_packed(model, model.operation("DescribeNatGateways"),
                                                std::string(listing), "NatGateways");
    ASSERT_EQ(packed.listed_items().size(), 1u);
    EXPECT_EQ(packed.listed_items()[0].at("NatGatewayId"), "nat-1");

    const auto error =
        aws::parse_error(400, "<Response><Errors><Error><Code>Deep</Code><Message>m</Message>" +
                                  deep + "</Error></Errors></Response>");
    EXPECT_EQ(error.code, "Deep");
}
