// A session: credentials and settings from which service clients are made,
// as in the SDKs. Sessions are cheap; clients keep what they need of them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/client.hpp"
#include "aws/config.hpp"
#include "aws/credentials.hpp"

namespace gatewarden::aws {

class Session {
  public:
    // The default credentials and settings (AWS_PROFILE or "default").
    Session();
    // The named profile of the shared files (its credentials only, not the
    // environment's); CredentialsError when no file has it.
    explicit Session(const std::string& profile);
    // Fixed credentials (temporary ones from a role assumption, for
    // instance), with the default settings; `region` empty: the default region.
    Session(Credentials credentials, const std::string& region = "");
    // Credentials of `provider` (renewed role credentials, for instance),
    // with the default settings.
    Session(std::shared_ptr<CredentialsProvider> provider, const std::string& region = "");

    // The session's region; empty when none is configured.
    const std::string& region() const { return settings_.region; }
    const Settings& settings() const { return settings_; }
    const std::shared_ptr<CredentialsProvider>& credentials() const { return credentials_; }

    // A client of "ec2", "sts" or "cloudwatch"; `region` empty: the session's.
    std::shared_ptr<ServiceClient> client(const std::string& service,
                                          const std::string& region = "") const;
    // An S3 client; `region` empty: the session's, else us-east-1 (buckets of
    // other regions are then reached through their redirects).
    std::shared_ptr<S3Client> s3_client(const std::string& region = "") const;

  private:
    Settings settings_;
    std::shared_ptr<CredentialsProvider> credentials_;
};

}  // namespace gatewarden::aws
