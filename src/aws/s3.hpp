// The S3 REST client of the backup mirror: ListObjectsV2 (every page),
// GetObject, PutObject, DeleteObject and DeleteObjects (batches of 1,000).
// Path-style addressing for a configured endpoint (or addressing_style =
// path), virtual-hosted style on AWS; a bucket of another region is reached
// by following the region that S3 names in its redirect.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "aws/client.hpp"
#include "aws/config.hpp"
#include "aws/credentials.hpp"
#include "aws/retry.hpp"
#include "aws/service_client.hpp"

namespace gatewarden::aws {

class S3RestClient : public S3Client {
  public:
    // `region` empty: the settings' region, else us-east-1.
    S3RestClient(const Settings& settings, std::shared_ptr<CredentialsProvider> credentials,
                 const std::string& region = "");

    std::vector<S3Object> list_objects(const std::string& bucket,
                                       const std::string& prefix) override;
    std::string get_object(const std::string& bucket, const std::string& key) override;
    void put_object(const std::string& bucket, const std::string& key,
                    const std::string& body) override;
    void put_object_hashed(const std::string& bucket, const std::string& key, std::string_view body,
                           const std::string& sha256) override;
    // Sends the body from the file, read anew by each attempt and checked
    // against the signed hash while it goes out.
    void put_file(const std::string& bucket, const std::string& key, const std::string& path,
                  const FileDigest& digest) override;
    void delete_object(const std::string& bucket, const std::string& key) override;
    void delete_objects(const std::string& bucket, const std::vector<std::string>& keys) override;
    std::string region() const override { return region_; }

    // The URL of an object (or of the bucket when `key` is empty) in `region`.
    std::string object_url(const std::string& bucket, const std::string& key,
                           const std::string& region) const;

  private:
    http::Response send(const std::string& operation, const std::string& method,
                        const std::string& bucket, const std::string& key,
                        const http::Fields& query, std::string_view body,
                        const http::Fields& headers);
    // `body_of` gives each attempt its body (a file read while sent) with
    // the hex SHA-256 it must have.
    http::Response send(const std::string& operation, const std::string& method,
                        const std::string& bucket, const std::string& key,
                        const http::Fields& query, std::string_view body,
                        const http::Fields& headers,
                        const std::function<std::shared_ptr<http::BodySource>()>& body_of,
                        const std::string& payload_hash);

    std::string region_;
    Settings settings_;
    std::shared_ptr<CredentialsProvider> credentials_;
    std::optional<std::string> configured_endpoint_;
    bool path_style_ = false;
    RetryingSender sender_;
    std::map<std::string, std::string> bucket_regions_;
};

}  // namespace gatewarden::aws
