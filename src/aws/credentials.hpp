// Where a session's credentials come from, in the SDKs' order: environment
// variables; the shared files' profile (a role to assume with role_arn and
// source_profile or credential_source); web identity (environment or
// profile); a profile that logs in through SSO is refused; the profile's
// static keys of the credentials file, credential_process, static keys of
// the config file; container credentials; the instance profile through the
// instance metadata service. Temporary credentials are renewed before they
// expire.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aws/config.hpp"
#include "aws/sigv4.hpp"
#include "base/clock.hpp"

namespace gatewarden::aws {

class CredentialsProvider {
  public:
    virtual ~CredentialsProvider() = default;
    // Current credentials; CredentialsError when none can be had.
    virtual Credentials get() = 0;
    // The source that gave them ("env", "shared-credentials-file",
    // "assume-role", "assume-role-with-web-identity", "custom-process",
    // "config-file", "container-role", "iam-role", "explicit"); resolves the
    // chain when not done yet.
    virtual std::string method() = 0;
};

// Fixed credentials.
std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials,
                                                        std::string method = "explicit");

// Temporary credentials fetched by `fetch` and fetched again when they are
// less than ten minutes from their expiry (a failed renewal is tried again
// on the next use while they still hold for a minute).
struct Expiring {
    Credentials credentials;
    std::optional<clock::TimePoint> expiration;
};
std::shared_ptr<CredentialsProvider> refreshing_credentials(std::function<Expiring()> fetch,
                                                            std::string method);
// The same, with the first credentials already at hand.
std::shared_ptr<CredentialsProvider> refreshing_credentials(Expiring first,
                                                            std::function<Expiring()> fetch,
                                                            std::string method);

// The default chain for `settings`; resolved on first use and kept.
// `use_environment` is false for a session made for a named profile.
std::shared_ptr<CredentialsProvider> default_credentials(const Settings& settings,
                                                         bool use_environment = true);

// "2024-03-05T14:07:09Z" → time point (credential expirations).
std::optional<clock::TimePoint> parse_expiration(const std::string& text);

// Splits a command line as a POSIX shell would (quotes, backslashes), for
// credential_process. ValueError for an unfinished quote.
std::vector<std::string> split_command(const std::string& command);

}  // namespace gatewarden::aws
