/*
 * Talks to S3 over its REST interface: builds the URL, signs the request, sends it through the
 * retrying sender and reads the XML replies. Every operation goes through the longer send, which
 * turns an error answer into a ClientError unless it names another region for the bucket. That
 * region is then remembered in bucket_regions_, so later requests for the bucket start there.
 * Uploads from a file are read piece by piece and hashed again on the way, against the digest that
 * was signed.
 */
#include "aws/s3.hpp"

#include <pugixml.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "aws/endpoints.hpp"
#include "aws/sigv4.hpp"
#include "aws/url.hpp"
#include "base/clock.hpp"

namespace gatewarden::aws {

namespace {

// The most keys S3 takes in one DeleteObjects request.
constexpr std::size_t kDeleteBatch = 1000;

std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            // An XML parser turns a bare carriage return into a line feed, which would name
            // another key; a character reference keeps it.
            case '\r':
                out += "&#13;";
                break;
            case '\n':
                out += "&#10;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Bucket names that can stand in a TLS host name (no dots, DNS label rules).
bool virtual_host_compatible(const std::string& bucket) {
    // This also ensures that front() and back() below have a character to read.
    if (bucket.size() < 3 || bucket.size() > 63) {
        return false;
    }
    // A dot is refused because a wildcard certificate covers one label only, so "my.bucket" has to
    // go in the path.
    for (char c : bucket) {
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
            return false;
        }
    }
    return bucket.front() != '-' && bucket.back() != '-';
}

// An empty value still gets its equals sign, so the pair "delete" and "" becomes "delete=", the
// form that the signature's canonical query uses.
std::string query_text(const http::Fields& query) {
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) {
            out += '&';
        }
        out += http::percent_encode(name);
        out += '=';
        out += http::percent_encode(value);
    }
    return out;
}

// A missing child gives an empty string, so callers test for empty rather than for a null node.
std::string text_of(const pugi::xml_node& node, const char* name) {
    return node.child(name).text().get();
}

// The region a redirect or a wrong-region refusal names; empty when none,
// or when it is no region name (it would become part of the next host).
std::string redirect_region(const http::Response& response) {
    std::string region;
    // The header wins; the body is parsed only when the header is absent.
    if (const auto header = response.header("x-amz-bucket-region")) {
        region = *header;
    } else if (pugi::xml_document doc;
               doc.load_buffer(response.body.data(), response.body.size())) {
        region = text_of(doc.child("Error"), "Region");
    }
    try {
        validate_region(region);
    } catch (const InvalidRegionError&) {
        return {};
    }
    return region;
}

// The first `size` bytes of a file, opened by each attempt and hashed while
// they go out: the last piece is held back when the bytes are not the ones
// signed, so the request never completes with another body.
class FileBody : public http::BodySource {
  public:
    FileBody(std::string path, const FileDigest& digest)
        : path_(std::move(path)), size_(digest.size), sha256_(digest.sha256) {}

    std::uint64_t size() const override { return size_; }

    void rewind() override {
        // Closing the file makes the next read open it again from its first byte. The count and
        // the hash have to restart with it, or a repeated attempt would fail the final check.
        file_.reset();
        sent_ = 0;
        hash_.reset();
    }

    std::size_t read(char* into, std::size_t capacity) override {
        // A digest of size 0 ends here at once, without opening the file.
        if (sent_ == size_) {
            return 0;
        }
        if (!file_) {
            file_.reset(std::fopen(path_.c_str(), "rb"));
            if (!file_) {
                throw OSError("cannot read " + path_ + ": " + std::strerror(errno));
            }
        }
        // Stops at the signed size even if the file has grown since: with 10 bytes signed, 8 sent
        // and room for 4, it asks for 2. The comparison is done in 64 bits before narrowing.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_ - sent_));
        const std::size_t n = std::fread(into, 1, want, file_.get());
        // Bytes are still owed at this point, so reading none means either a read error or a file
        // that has become shorter.
        if (n == 0) {
            if (std::ferror(file_.get()) != 0) {
                throw OSError("cannot read " + path_);
            }
            throw FileChangedError(file_changed_text(path_) + ": it is shorter than when hashed");
        }
        hash_.update(std::string_view(into, n));
        sent_ += n;
        // Checked before the last piece is returned, because once it is handed over the request is
        // complete.
        if (sent_ == size_ && hash_.hex() != sha256_) {
            throw FileChangedError(file_changed_text(path_));
        }
        return n;
    }

  private:
    std::string path_;
    std::uint64_t size_;
    std::string sha256_;
    std::uint64_t sent_ = 0;
    Sha256 hash_;
    // Closes the file on rewind, on destruction and when a read throws.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file_{nullptr, &std::fclose};
};

}  // namespace

// The region given by the caller comes first, then the one in the settings, then us-east-1.
S3RestClient::S3RestClient(const Settings& settings,
                           std::shared_ptr<CredentialsProvider> credentials,
                           const std::string& region)
    : region_(!region.empty() ? region : (settings.region.empty() ? "us-east-1" : settings.region)),
      settings_(settings),
      credentials_(std::move(credentials)),
      configured_endpoint_(settings.configured_endpoint("S3")),
      sender_(settings.max_attempts) {
    // The region becomes part of a host name, so it is checked before any URL is built.
    validate_region(region_);
    if (configured_endpoint_) {
        parse_url(*configured_endpoint_);
        // object_url adds its own slash; one left here would put an empty segment before the
        // bucket.
        while (configured_endpoint_->ends_with("/")) {
            configured_endpoint_->pop_back();
        }
    }
    const auto style = settings.files.setting(settings.profile, "s3.addressing_style");
    // A configured endpoint forces path style. Without one, only the exact setting "path" does,
    // and object_url decides by the bucket's name.
    path_style_ = configured_endpoint_.has_value() || (style && *style == "path");
}

// With bucket "logs" and key "a/b", path style gives host/logs/a/b and virtual-host style gives
// logs.host/a/b. A configured endpoint is used as it stands, so there the region affects the
// signature but not the host.
std::string S3RestClient::object_url(const std::string& bucket, const std::string& key,
                                     const std::string& region) const {
    const std::string encoded_key = uri_encode_path(key);
    if (configured_endpoint_) {
        return *configured_endpoint_ + "/" + bucket + (key.empty() ? "" : "/" + encoded_key);
    }
    const std::string host =
        s3_host(region, {settings_.use_fips_endpoint, settings_.use_dualstack_endpoint});
    if (path_style_ || !virtual_host_compatible(bucket)) {
        return "https://" + host + "/" + bucket + (key.empty() ? "" : "/" + encoded_key);
    }
    return "https://" + bucket + "." + host + "/" + encoded_key;
}

http::Response S3RestClient::send(const std::string& operation, const std::string& method,
                                  const std::string& bucket, const std::string& key,
                                  const http::Fields& query, std::string_view body,
                                  const http::Fields& headers) {
    return send(operation, method, bucket, key, query, body, headers, nullptr, "");
}

http::Response S3RestClient::send(const std::string& operation, const std::string& method,
                                  const std::string& bucket, const std::string& key,
                                  const http::Fields& query, std::string_view body,
                                  const http::Fields& headers,
                                  const std::function<std::shared_ptr<http::BodySource>()>& body_of,
                                  const std::string& payload_hash) {
    // Fetched once per call, so its retries and its redirect all sign with the same credentials.
    const Credentials credentials = credentials_->get();
    // One redirect to the bucket's own region at most; a second would be a loop.
    for (int redirects = 0;; ++redirects) {
        // A region learned from an earlier answer goes before the client's own. For a client in
        // us-east-1 and a bucket in eu-west-1, only the first request takes the detour.
        const auto known = bucket_regions_.find(bucket);
        const std::string region = known != bucket_regions_.end() ? known->second : region_;
        std::string url = object_url(bucket, key, region);
        if (!query.empty()) {
            url += '?';
            url += query_text(query);
        }
        const auto result = sender_.send(
            [&] {
                http::Request request;
                request.method = method;
                request.url = url;
                request.body = body;
                if (body_of) {
                    // Each attempt gets a new source, so a retry sends the body from its start.
                    request.body_source = body_of();
                }
                request.ca_bundle = settings_.ca_bundle;
                request.headers = headers;
                request.headers.emplace_back("User-Agent", user_agent());
                // Signing comes last because the signature covers what was set above; a header
                // added later would not be part of it. The time is read anew for each attempt.
                sign(request, credentials, {region, "s3", true, payload_hash}, clock::now());
                return request;
            },
            operation);
        if (!result.error) {
            return result.response;
        }
        const std::string other = redirect_region(result.response);
        const long status = result.response.status;
        // S3 may report a wrong region with a 400 as well as with a redirect. An answer naming the
        // region just used is thrown, since resending would change nothing. The resend starts a
        // fresh count of attempts in the sender.
        if (redirects == 0 && !other.empty() && other != region &&
            (status == 301 || status == 307 || status == 400)) {
            bucket_regions_[bucket] = other;
            continue;
        }
        throw ClientError(result.error->code, result.error->message, operation, status);
    }
}

std::vector<S3Object> S3RestClient::list_objects(const std::string& bucket,
                                                 const std::string& prefix) {
    std::vector<S3Object> objects;
    std::string token;
    std::set<std::string> tokens;
    while (true) {
        // Keys may hold characters that XML cannot carry, so S3 is asked to send them URL-encoded.
        http::Fields query{{"list-type", "2"}, {"prefix", prefix}, {"encoding-type", "url"}};
        if (!token.empty()) {
            query.emplace_back("continuation-token", token);
        }
        const http::Response response = send("ListObjectsV2", "GET", bucket, "", query, "", {});
        // The nodes below point into this document, so it has to outlive them.
        pugi::xml_document doc;
        const pugi::xml_node result = doc.load_buffer(response.body.data(), response.body.size())
                                          ? doc.child("ListBucketResult")
                                          : pugi::xml_node();
        // A listing that cannot be read must never pass for an empty folder.
        if (!result) {
            throw ValueError("Unable to parse the ListObjectsV2 reply of bucket " + bucket);
        }
        // Decoding depends on what the reply declares, not on what was asked: a raw key containing
        // a percent sign would be damaged by it.
        const bool url_encoded = text_of(result, "EncodingType") == "url";
        for (pugi::xml_node item : result.children("Contents")) {
            const std::string raw = text_of(item, "Key");
            objects.push_back({url_encoded ? percent_decode(raw, true) : raw,
                               item.child("Size").text().as_ullong()});
        }
        // A cut listing is complete only once every page is read: a token
        // is followed wherever one is given.
        std::string next = text_of(result, "NextContinuationToken");
        if (next.empty() && text_of(result, "IsTruncated") != "true") {
            return objects;
        }
        // Covers a page marked as truncated without a token, and a token already followed, which
        // would make the loop endless.
        if (next.empty() || !tokens.insert(next).second) {
            throw ValueError("The ListObjectsV2 reply of bucket " + bucket +
                             " is cut short without a new continuation token");
        }
        token = std::move(next);
    }
}

std::string S3RestClient::get_object(const std::string& bucket, const std::string& key) {
    return send("GetObject", "GET", bucket, key, {}, "", {}).body;
}

void S3RestClient::put_object(const std::string& bucket, const std::string& key,
                              const std::string& body) {
    // S3 compares the MD5 with what arrives and refuses a body damaged on the way.
    send("PutObject", "PUT", bucket, key, {}, body,
         {{"Content-MD5", md5_base64(body)}, {"Content-Type", "binary/octet-stream"}});
}

// The given hash must be that of exactly these bytes, as it is the one signed; S3 refuses a body
// that does not match it.
void S3RestClient::put_object_hashed(const std::string& bucket, const std::string& key,
                                     std::string_view body, const std::string& sha256) {
    send("PutObject", "PUT", bucket, key, {}, body,
         {{"Content-MD5", md5_base64(body)}, {"Content-Type", "binary/octet-stream"}}, nullptr,
         sha256);
}

// digest.md5 goes into the header unchanged, so it must already be in base64. The lambda holds
// path and digest by reference, which works because send finishes before this method returns.
void S3RestClient::put_file(const std::string& bucket, const std::string& key,
                            const std::string& path, const FileDigest& digest) {
    send(
        "PutObject", "PUT", bucket, key, {}, "",
        {{"Content-MD5", digest.md5}, {"Content-Type", "binary/octet-stream"}},
        [&] { return std::make_shared<FileBody>(path, digest); }, digest.sha256);
}

// S3 also reports success for a key that does not exist, so deleting twice is no error.
void S3RestClient::delete_object(const std::string& bucket, const std::string& key) {
    send("DeleteObject", "DELETE", bucket, key, {}, "", {});
}

// Sends one request per batch, in order: 2500 keys make batches of 1000, 1000 and 500, and an
// empty list sends nothing. A failure stops the loop, and the batches before it stay deleted.
void S3RestClient::delete_objects(const std::string& bucket, const std::vector<std::string>& keys) {
    for (std::size_t start = 0; start < keys.size(); start += kDeleteBatch) {
        std::string body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
        for (std::size_t i = start; i < std::min(keys.size(), start + kDeleteBatch); ++i) {
            body += "<Object><Key>" + xml_escape(keys[i]) + "</Key></Object>";
        }
        // In quiet mode the reply lists only the keys that failed.
        body += "<Quiet>true</Quiet></Delete>";
        const http::Response response =
            send("DeleteObjects", "POST", bucket, "", {{"delete", ""}}, body,
                 {{"Content-MD5", md5_base64(body)}, {"Content-Type", "application/xml"}});
        pugi::xml_document doc;
        if (doc.load_buffer(response.body.data(), response.body.size())) {
            // S3 answers 200 even when single keys fail, so send does not throw for them and the
            // body has to be read. The first failed key is reported; others in the batch may have
            // been deleted.
            const pugi::xml_node error = doc.child("DeleteResult").child("Error");
            if (error) {
                throw ClientError(text_of(error, "Code"),
                                  text_of(error, "Message") + " (" + text_of(error, "Key") + ")",
                                  "DeleteObjects", response.status);
            }
        }
    }
}

}  // namespace gatewarden::aws
