// The AWS shared files (~/.aws/config and ~/.aws/credentials, or the files
// that AWS_CONFIG_FILE and AWS_SHARED_CREDENTIALS_FILE name) and the settings
// the SDKs read from them and from the environment.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace gatewarden::aws {

// Settings of one section. A nested value ("s3 =" followed by indented
// "addressing_style = path" lines) is kept as "s3.addressing_style".
using Section = std::map<std::string, std::string>;

// Sections of an INI file in the SDKs' dialect: "key = value" or
// "key: value", "#" and ";" comments, indented lines nested under the key
// before them. Later sections of the same name add to the earlier ones.
std::map<std::string, Section> parse_ini(const std::string& text);

class SharedConfig {
  public:
    // Reads both files (missing files are empty).
    static SharedConfig load();
    SharedConfig() = default;
    SharedConfig(std::map<std::string, Section> config, std::map<std::string, Section> credentials);

    // The profile's section of the config file ("[profile NAME]", or
    // "[default]"); nothing when absent.
    std::optional<Section> config_profile(const std::string& name) const;
    // The profile's section of the credentials file ("[NAME]").
    std::optional<Section> credentials_profile(const std::string& name) const;
    bool has_profile(const std::string& name) const;
    // One setting of a profile: the credentials file wins over the config file.
    std::optional<std::string> setting(const std::string& profile, const std::string& key) const;
    // A "[services NAME]" section.
    std::optional<Section> services(const std::string& name) const;

  private:
    std::map<std::string, Section> profiles_;
    std::map<std::string, Section> services_;
    std::map<std::string, Section> credentials_;
};

// An environment variable; nothing when unset (an empty value counts as set).
std::optional<std::string> env(const char* name);
// True for "true" in any case.
bool env_true(const char* name);

// The profile of the default session: AWS_PROFILE, AWS_DEFAULT_PROFILE, "default".
std::string default_profile_name();
// Whether the profile was named by the environment (a missing one is then an error).
bool profile_named_by_environment();

// The attempts of one request when no setting names them. Far above the
// SDKs' 3: a run that changes live infrastructure step by step must ride
// out sustained throttling instead of stopping half-way.
inline constexpr int kDefaultMaxAttempts = 10;

// The settings every client of a session shares.
struct Settings {
    std::string profile;
    SharedConfig files;
    // AWS_REGION, AWS_DEFAULT_REGION, the profile's region; empty when none.
    // Clients check it (InvalidRegionError) before any connection.
    std::string region;
    // AWS_MAX_ATTEMPTS, the profile's max_attempts, else kDefaultMaxAttempts.
    int max_attempts = kDefaultMaxAttempts;
    // AWS_USE_FIPS_ENDPOINT / AWS_USE_DUALSTACK_ENDPOINT, else the profile's
    // use_fips_endpoint / use_dualstack_endpoint: AWS's own endpoints of
    // those variants (an endpoint setting still wins).
    bool use_fips_endpoint = false;
    bool use_dualstack_endpoint = false;
    // AWS_CA_BUNDLE, the profile's ca_bundle.
    std::optional<std::string> ca_bundle;

    // The settings of the default session (or of `profile`); ProfileNotFound
    // (CredentialsError) when a named profile is in neither file.
    static Settings load(const std::optional<std::string>& profile = std::nullopt);

    // The endpoint configured for a service: AWS_ENDPOINT_URL_<SERVICE>,
    // AWS_ENDPOINT_URL, the profile's services section, the profile's
    // endpoint_url; none of them when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS or
    // the profile's ignore_configured_endpoint_urls is true. `service_id` is
    // the model's ("EC2", "CloudWatch", "S3", "STS").
    std::optional<std::string> configured_endpoint(const std::string& service_id) const;
    // A true/false setting: the environment variable when set, else the
    // profile's key; "true" in any case is true.
    bool flag(const char* env_name, const std::string& key) const;
    // A profile setting of a service's nested section ("s3" → "addressing_style").
    std::optional<std::string> service_setting(const std::string& service_key,
                                               const std::string& key) const;
};

}  // namespace gatewarden::aws
