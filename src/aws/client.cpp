#include "aws/client.hpp"

#include <stdexcept>

#include "aws/model.hpp"
#include "aws/run_changes.hpp"
#include "base/files.hpp"

namespace gatewarden::aws {

ClientError::ClientError(std::string code, std::string message, std::string operation,
                         long http_status, std::source_location where)
    : Error("An error occurred (" + code + ") when calling the " + operation +
                " operation: " + message,
            where),
      code_(std::move(code)),
      message_(std::move(message)),
      operation_(std::move(operation)),
      http_status_(http_status) {}

void tag_on_creation(Json& request, std::string_view resource_type, Json tags) {
    request[creation_tagging_member()] =
        Json::array({Json{{"ResourceType", resource_type}, {"Tags", std::move(tags)}}});
}

const std::string& creation_tagging_member() {
    // The model gives that list its own shape name (scripts/gen-aws-models).
    static const std::string name = [] {
        const ServiceModel& ec2 = ServiceModel::get("ec2");
        const Json& input = at(at(ec2.operation("CreateRouteTable"), "input"), "shape");
        for (const auto& [member, ref] :
             at(ec2.shape(input.get<std::string>()), "members").items()) {
            if (at(ref, "shape") == "ResourceTaggingList") {
                return member;
            }
        }
        throw std::logic_error("the EC2 model has no member for the tags of a new table");
    }();
    return name;
}

Json ClientError::response() const {
    return Json{{"Error", {{"Code", code_}, {"Message", message_}}},
                {"ResponseMetadata", {{"HTTPStatusCode", http_status_}}}};
}

void S3Client::put_file(const std::string& bucket, const std::string& key, const std::string& path,
                        const FileDigest& digest) {
    const std::string body = files::read_file(path);
    if (body.size() != digest.size || sha256_hex(body) != digest.sha256) {
        throw FileChangedError(file_changed_text(path));
    }
    put_object(bucket, key, body);
}

void S3Client::put_object_hashed(const std::string& bucket, const std::string& key,
                                 std::string_view body, const std::string&) {
    put_object(bucket, key, std::string(body));
}

std::string file_changed_text(const std::string& path) {
    return "The file " + path + " changed while it was being stored in S3";
}

ServiceClient::~ServiceClient() {
    forget_reads(this);
}

PackedListing ServiceClient::call_packed(const std::string& operation, const Json& params,
                                         const std::string& member) {
    return packed_listing(call(operation, params), member);
}

PackedListing packed_listing(Json reply, const std::string& member) {
    PackedListing out;
    out.member = member;
    const auto found = reply.find(member);
    if (found != reply.end() && found->is_array()) {
        out.listed = true;
        out.items.reserve(found->size());
        for (const Json& item : *found) {
            out.items.emplace_back(item);
        }
        reply.erase(found);
    }
    out.reply = std::move(reply);
    return out;
}

}  // namespace gatewarden::aws
