#include "aws/client.hpp"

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
    request["TagSpecifications"] =
        Json::array({Json{{"ResourceType", resource_type}, {"Tags", std::move(tags)}}});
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
