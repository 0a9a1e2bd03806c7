#include "aws/credentials.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "aws/client.hpp"
#include "aws/imds.hpp"
#include "aws/protocol.hpp"
#include "aws/service_client.hpp"
#include "aws/url.hpp"
#include "base/json_parse.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "base/value.hpp"

extern char** environ;

namespace gatewarden::aws {

namespace {

// Temporary credentials are renewed this long before they expire. A renewal
// that fails while they still hold for kStillUsable is tried again on the
// next use; the SDKs' refreshable credentials do the same.
constexpr auto kRefreshBefore = std::chrono::minutes(10);
constexpr auto kStillUsable = std::chrono::minutes(1);
// A profile holding any of these has static credentials of its own.
constexpr const char* kStaticKeys[] = {"aws_access_key_id", "aws_secret_access_key",
                                       "aws_session_token"};

class StaticProvider : public CredentialsProvider {
  public:
    StaticProvider(Credentials credentials, std::string method)
        : credentials_(std::move(credentials)), method_(std::move(method)) {}
    Credentials get() override { return credentials_; }
    std::string method() override { return method_; }

  private:
    Credentials credentials_;
    std::string method_;
};

class RefreshingProvider : public CredentialsProvider {
  public:
    RefreshingProvider(std::function<Expiring()> fetch, std::string method)
        : fetch_(std::move(fetch)), method_(std::move(method)) {}

    Credentials get() override {
        if (!current_) {
            current_ = fetch_();
        } else if (current_->expiration && clock::now() >= *current_->expiration - kRefreshBefore) {
            try {
                current_ = fetch_();
            } catch (const std::exception&) {
                if (clock::now() >= *current_->expiration - kStillUsable) {
                    throw;
                }
            }
        }
        return current_->credentials;
    }
    std::string method() override { return method_; }

  private:
    std::function<Expiring()> fetch_;
    std::string method_;
    std::optional<Expiring> current_;
};

Json parse_json(const std::string& text, const std::string& source) {
    try {
        return gatewarden::parse_json(text);
    } catch (const std::exception&) {
        throw CredentialsError("Invalid JSON received from " + source);
    }
}

// Credentials from a JSON document with the given names of the token field.
Expiring from_document(const Json& doc, const char* token_key, const std::string& source) {
    const auto text = [&](const char* key) -> std::string {
        const auto value = get(doc, key);
        if (!value || !value->is_string()) {
            throw CredentialsError("Missing " + std::string(key) + " in credentials from " +
                                   source);
        }
        return value->get<std::string>();
    };
    Expiring out;
    out.credentials.access_key = text("AccessKeyId");
    out.credentials.secret_key = text("SecretAccessKey");
    if (const auto token = get(doc, token_key); token && token->is_string()) {
        out.credentials.token = token->get<std::string>();
    }
    if (const auto expiration = get(doc, "Expiration"); expiration && expiration->is_string()) {
        out.expiration = parse_expiration(expiration->get<std::string>());
    }
    return out;
}

std::shared_ptr<CredentialsProvider> from_environment() {
    const auto key = env("AWS_ACCESS_KEY_ID");
    const auto secret = env("AWS_SECRET_ACCESS_KEY");
    if ((!key || key->empty()) && (!secret || secret->empty())) {
        return nullptr;
    }
    if (!key || key->empty() || !secret || secret->empty()) {
        throw CredentialsError(
            std::string("Partial credentials found in env, missing: ") +
            (key && !key->empty() ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID"));
    }
    Credentials credentials{*key, *secret, ""};
    if (const auto token = env("AWS_SESSION_TOKEN"); token && !token->empty()) {
        credentials.token = *token;
    } else if (const auto legacy = env("AWS_SECURITY_TOKEN"); legacy && !legacy->empty()) {
        credentials.token = *legacy;
    }
    return static_credentials(credentials, "env");
}

// The static keys of a section; nothing when it names no access key. An
// access key without its secret is refused rather than passed over, so that
// a typing error never lets a later source's identity be used.
std::shared_ptr<CredentialsProvider> static_keys(const std::optional<Section>& section,
                                                 const std::string& method) {
    if (!section) {
        return nullptr;
    }
    const auto key = section->find("aws_access_key_id");
    if (key == section->end()) {
        return nullptr;
    }
    const auto secret = section->find("aws_secret_access_key");
    if (secret == section->end()) {
        throw CredentialsError("Partial credentials found in " + method +
                               ", missing: aws_secret_access_key");
    }
    Credentials credentials{key->second, secret->second, ""};
    for (const char* name : {"aws_session_token", "aws_security_token"}) {
        if (const auto token = section->find(name); token != section->end()) {
            credentials.token = token->second;
            break;
        }
    }
    return static_credentials(credentials, method);
}

// Runs `command` without a shell; returns its exit status, standard output and error.
int run_process(const std::vector<std::string>& argv, std::string& out, std::string& err) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw CredentialsError("Error when retrieving credentials from custom-process: pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    logging::flush_logs();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw CredentialsError(
            "Error when retrieving credentials from custom-process: cannot run " + argv[0]);
    }
    // Both pipes are drained together so that neither can fill and stall the child.
    std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out, &err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                std::array<char, 4096> buffer{};
                const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
                if (n > 0) {
                    sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::shared_ptr<CredentialsProvider> from_process(const std::string& command) {
    return refreshing_credentials(
        [command] {
            std::string out, err;
            const int status = run_process(split_command(command), out, err);
            if (status != 0) {
                throw CredentialsError("Error when retrieving credentials from custom-process: " +
                                       err);
            }
            const Json doc = parse_json(out, "custom-process");
            const auto version = get(doc, "Version");
            if (!version || *version != Json(1)) {
                throw CredentialsError(
                    "Error when retrieving credentials from custom-process: Unsupported version "
                    "'" +
                    (version ? py_str(*version) : std::string("<Version key not provided>")) +
                    "' for credential process provider, supported versions: 1");
            }
            return from_document(doc, "SessionToken", "custom-process");
        },
        "custom-process");
}

std::shared_ptr<CredentialsProvider> from_container() {
    std::string url;
    if (const auto relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
        url = "http://169.254.170.2" + *relative;
    } else if (const auto full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
        url = *full;
        const Url parsed = parse_url(url);
        const bool allowed = parsed.scheme == "https" || parsed.host == "localhost" ||
                             parsed.host.starts_with("127.") || parsed.host == "[::1]" ||
                             parsed.host == "169.254.170.2" || parsed.host == "169.254.170.23" ||
                             parsed.host == "[fd00:ec2::23]";
        if (!allowed) {
            throw CredentialsError("Unsupported host '" + parsed.host +
                                   "'.  Can only retrieve metadata from a loopback address or "
                                   "one of these hosts: 169.254.170.2, 169.254.170.23, "
                                   "fd00:ec2::23");
        }
    } else {
        return nullptr;
    }
    return refreshing_credentials(
        [url] {
            http::Request request;
            request.url = url;
            request.connect_timeout = std::chrono::milliseconds(2000);
            request.total_timeout = std::chrono::milliseconds(5000);
            request.reply_limit = kMetadataReplyLimit;
            std::optional<std::string> token;
            if (const auto file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
                std::ifstream in(*file);
                std::ostringstream text;
                text << in.rdbuf();
                token = text.str();
            } else {
                token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
            }
            if (token) {
                while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) {
                    token->pop_back();
                }
                if (token->find_first_of("\r\n") != std::string::npos) {
                    throw CredentialsError("Invalid authorization token for container credentials");
                }
                request.headers.emplace_back("Authorization", *token);
            }
            http::Response response;
            try {
                response = http::transport().send(request);
            } catch (const http::ReplyTooLarge& error) {
                throw CredentialsError("The container metadata reply was refused: " +
                                       std::string(error.what()));
            }
            if (response.status != 200) {
                throw CredentialsError("Error retrieving metadata: Received non 200 response (" +
                                       std::to_string(response.status) +
                                       ") from container metadata: " + response.body);
            }
            return from_document(parse_json(response.body, "container metadata"), "Token",
                                 "container metadata");
        },
        "container-role");
}

// Instance profile credentials; nothing when the metadata service has none.
// MetadataError when it gives no token and reads without one are turned off.
std::optional<Expiring> instance_profile(bool v1_disabled) {
    InstanceMetadata imds;
    imds.set_v1_disabled(v1_disabled);
    try {
        const auto token = imds.read_token();
        const http::Response roles = imds.get("/latest/meta-data/iam/security-credentials/", token);
        if (roles.status != 200 || roles.body.empty()) {
            return std::nullopt;
        }
        const std::string role = roles.body.substr(0, roles.body.find('\n'));
        const http::Response doc =
            imds.get("/latest/meta-data/iam/security-credentials/" + role, token);
        if (doc.status != 200) {
            return std::nullopt;
        }
        const Json parsed = parse_json(doc.body, "instance metadata");
        if (const auto code = get(parsed, "Code"); code && *code != Json("Success")) {
            return std::nullopt;
        }
        return from_document(parsed, "Token", "instance metadata");
    } catch (const http::ConnectionError&) {
        return std::nullopt;
    }
}

std::shared_ptr<CredentialsProvider> from_instance_metadata(bool v1_disabled) {
    if (InstanceMetadata::disabled()) {
        return nullptr;
    }
    auto first = instance_profile(v1_disabled);
    if (!first) {
        return nullptr;
    }
    return refreshing_credentials(
        std::move(*first),
        [v1_disabled] {
            if (auto again = instance_profile(v1_disabled)) {
                return *again;
            }
            throw CredentialsError("Unable to refresh instance profile credentials");
        },
        "iam-role");
}

std::string read_token_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw CredentialsError(
            "Error when retrieving credentials from assume-role-with-web-"
            "identity: cannot read the token file " +
            path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keys of a profile that logs in through AWS IAM Identity Center (SSO).
constexpr const char* kSsoKeys[] = {"sso_session", "sso_start_url", "sso_account_id",
                                    "sso_role_name"};

class Resolver {
  public:
    explicit Resolver(const Settings& settings) : settings_(settings) {}

    // The profile's own credentials, in the SDKs' order: static keys of the
    // credentials file, a console login session (refused), credential_process,
    // static keys of the config file.
    std::shared_ptr<CredentialsProvider> profile_credentials(const std::string& profile) {
        if (auto keys = static_keys(settings_.files.credentials_profile(profile),
                                    "shared-credentials-file")) {
            return keys;
        }
        if (settings_.files.setting(profile, "login_session")) {
            throw CredentialsError("The profile \"" + profile +
                                   "\" uses a console login session (login_session), which "
                                   "this tool cannot do; use static keys, a role, web identity "
                                   "or credential_process instead.");
        }
        if (const auto process = settings_.files.setting(profile, "credential_process")) {
            return from_process(*process);
        }
        return static_keys(settings_.files.config_profile(profile), "config-file");
    }

    // The credentials of `profile` as the source of `parent`'s role: its own
    // when it has static keys or no role of its own, else its role assumed
    // in turn. A profile may name itself as source only for its static keys.
    std::shared_ptr<CredentialsProvider> source_profile(const std::string& profile,
                                                        const std::string& parent,
                                                        std::set<std::string> visited) {
        if (!settings_.files.has_profile(profile)) {
            throw CredentialsError("The source_profile \"" + profile +
                                   "\" referenced in the profile \"" + parent +
                                   "\" does not exist.");
        }
        const bool has_static = std::any_of(
            std::begin(kStaticKeys), std::end(kStaticKeys),
            [&](const char* key) { return settings_.files.setting(profile, key).has_value(); });
        if (visited.contains(profile) && (profile != parent || !has_static)) {
            throw CredentialsError(
                "Infinite loop in credential configuration detected. Attempting to load from "
                "profile " +
                profile + " which has already been visited.");
        }
        visited.insert(profile);
        if (!has_static && settings_.files.setting(profile, "role_arn")) {
            if (settings_.files.setting(profile, "web_identity_token_file")) {
                return web_identity(profile, false);
            }
            return assume_role(profile, visited);
        }
        refuse_sso(profile);
        if (auto provider = profile_credentials(profile)) {
            return provider;
        }
        throw CredentialsError("The source profile \"" + profile + "\" must have credentials.");
    }

    std::shared_ptr<CredentialsProvider> assume_role(const std::string& profile,
                                                     const std::set<std::string>& visited) {
        const auto setting = [&](const char* key) { return settings_.files.setting(profile, key); };
        const std::string role_arn = *setting("role_arn");
        const auto source = setting("source_profile");
        const auto credential_source = setting("credential_source");
        if (source && credential_source) {
            throw CredentialsError("The profile \"" + profile +
                                   "\" contains both source_profile and credential_source.");
        }
        if (setting("mfa_serial")) {
            throw CredentialsError("The profile \"" + profile +
                                   "\" needs an MFA code, which this tool cannot ask for.");
        }
        std::shared_ptr<CredentialsProvider> base;
        if (source) {
            base = source_profile(*source, profile, visited);
        } else if (credential_source) {
            base = named_source(*credential_source, profile);
        } else {
            throw CredentialsError("The profile \"" + profile +
                                   "\" has role_arn but neither source_profile nor "
                                   "credential_source.");
        }
        Json params{{"RoleArn", role_arn}};
        params["RoleSessionName"] =
            setting("role_session_name")
                .value_or("botocore-session-" +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             clock::now().time_since_epoch())
                                             .count()));
        if (const auto external = setting("external_id")) {
            params["ExternalId"] = *external;
        }
        if (const auto duration = setting("duration_seconds")) {
            try {
                params["DurationSeconds"] = std::stoi(*duration);
            } catch (const std::exception&) {
                throw CredentialsError("The profile \"" + profile +
                                       "\" has an invalid duration_seconds: " + *duration);
            }
        }
        // STS is reached with the session's own settings and region, whichever
        // profile of the chain names the role. Renewals ask for the same role,
        // session name and duration.
        return refreshing_credentials(
            [settings = settings_, base, params] {
                Client sts("sts", settings, base);
                const Json reply = sts.call("AssumeRole", params);
                return from_document(at(reply, "Credentials"), "SessionToken", "AssumeRole");
            },
            "assume-role");
    }

    // Web identity: the token file and role of the environment
    // (AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME; not
    // for a session of a named profile), else of the profile; nothing when
    // neither names a token file.
    std::shared_ptr<CredentialsProvider> web_identity(const std::string& profile,
                                                      bool use_environment) {
        const auto setting = [&](const char* env_name,
                                 const char* key) -> std::optional<std::string> {
            if (use_environment) {
                if (auto value = env(env_name); value && !value->empty()) {
                    return value;
                }
            }
            return settings_.files.setting(profile, key);
        };
        const auto token_file = setting("AWS_WEB_IDENTITY_TOKEN_FILE", "web_identity_token_file");
        if (!token_file) {
            return nullptr;
        }
        const auto role_arn = setting("AWS_ROLE_ARN", "role_arn");
        if (!role_arn) {
            throw CredentialsError(
                "The profile \"" + profile +
                "\" or the environment names a web identity token file but no role: set "
                "role_arn in the profile or AWS_ROLE_ARN");
        }
        Json params{{"RoleArn", *role_arn}};
        params["RoleSessionName"] =
            setting("AWS_ROLE_SESSION_NAME", "role_session_name")
                .value_or("botocore-session-" +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             clock::now().time_since_epoch())
                                             .count()));
        // The token file is read anew for each renewal: its issuer rotates it.
        return refreshing_credentials(
            [settings = settings_, params, path = *token_file]() mutable {
                params["WebIdentityToken"] = read_token_file(path);
                Client sts("sts", settings, nullptr);
                const Json reply = sts.call("AssumeRoleWithWebIdentity", params);
                return from_document(at(reply, "Credentials"), "SessionToken",
                                     "AssumeRoleWithWebIdentity");
            },
            "assume-role-with-web-identity");
    }

    // A profile that logs in through SSO is refused: passing over it would
    // let a later source's identity act in its place.
    void refuse_sso(const std::string& profile) {
        for (const char* key : kSsoKeys) {
            if (settings_.files.setting(profile, key)) {
                throw CredentialsError("The profile \"" + profile +
                                       "\" logs in through AWS IAM "
                                       "Identity Center (SSO, " +
                                       key +
                                       "), which this tool cannot do; use static keys, a role, "
                                       "web identity or credential_process instead.");
            }
        }
    }

    bool v1_disabled() const {
        return settings_.flag("AWS_EC2_METADATA_V1_DISABLED", "ec2_metadata_v1_disabled");
    }

    std::shared_ptr<CredentialsProvider> named_source(const std::string& name,
                                                      const std::string& profile) {
        std::shared_ptr<CredentialsProvider> provider;
        if (name == "Environment") {
            provider = from_environment();
        } else if (name == "Ec2InstanceMetadata") {
            provider = from_instance_metadata(v1_disabled());
        } else if (name == "EcsContainer") {
            provider = from_container();
        } else {
            throw CredentialsError("Unsupported credential_source \"" + name + "\" in profile " +
                                   profile);
        }
        if (!provider) {
            throw CredentialsError(
                "No credentials found in credential_source referenced in "
                "profile " +
                profile);
        }
        return provider;
    }

    std::shared_ptr<CredentialsProvider> chain(bool use_environment) {
        if (use_environment) {
            if (auto provider = from_environment()) {
                return provider;
            }
        }
        // The SDKs' order: a role of the profile, web identity, SSO, the
        // profile's own keys or process, container, instance profile.
        const std::string& profile = settings_.profile;
        if (settings_.files.setting(profile, "role_arn") &&
            !settings_.files.setting(profile, "web_identity_token_file")) {
            return assume_role(profile, {profile});
        }
        if (auto provider = web_identity(profile, use_environment)) {
            return provider;
        }
        refuse_sso(profile);
        if (auto provider = profile_credentials(profile)) {
            return provider;
        }
        if (auto provider = from_container()) {
            return provider;
        }
        try {
            if (auto provider = from_instance_metadata(v1_disabled())) {
                return provider;
            }
        } catch (const MetadataError& error) {
            throw CredentialsError(std::string("Unable to locate credentials: ") + error.what());
        }
        throw CredentialsError("Unable to locate credentials");
    }

  private:
    const Settings& settings_;
};

class ChainProvider : public CredentialsProvider {
  public:
    ChainProvider(Settings settings, bool use_environment)
        : settings_(std::move(settings)), use_environment_(use_environment) {}

    Credentials get() override { return resolved().get(); }
    std::string method() override { return resolved().method(); }

  private:
    CredentialsProvider& resolved() {
        if (!resolved_) {
            resolved_ = Resolver(settings_).chain(use_environment_);
        }
        return *resolved_;
    }

    Settings settings_;
    bool use_environment_;
    std::shared_ptr<CredentialsProvider> resolved_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> static_credentials(Credentials credentials,
                                                        std::string method) {
    return std::make_shared<StaticProvider>(std::move(credentials), std::move(method));
}

std::shared_ptr<CredentialsProvider> refreshing_credentials(std::function<Expiring()> fetch,
                                                            std::string method) {
    return std::make_shared<RefreshingProvider>(std::move(fetch), std::move(method));
}

std::shared_ptr<CredentialsProvider> refreshing_credentials(Expiring first,
                                                            std::function<Expiring()> fetch,
                                                            std::string method) {
    return refreshing_credentials(
        [first = std::optional<Expiring>(std::move(first)), fetch = std::move(fetch)]() mutable {
            if (first) {
                Expiring out = std::move(*first);
                first.reset();
                return out;
            }
            return fetch();
        },
        std::move(method));
}

std::shared_ptr<CredentialsProvider> default_credentials(const Settings& settings,
                                                         bool use_environment) {
    return std::make_shared<ChainProvider>(settings, use_environment);
}

std::optional<clock::TimePoint> parse_expiration(const std::string& text) {
    const auto t = parse_timestamp(Json(text));
    if (!t) {
        return std::nullopt;
    }
    return clock::TimePoint(std::chrono::seconds(t->seconds));
}

std::vector<std::string> split_command(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == '\'') {
            const auto end = command.find('\'', i + 1);
            if (end == std::string::npos) {
                throw ValueError("No closing quotation in: " + command);
            }
            word += command.substr(i + 1, end - i - 1);
            i = end;
            in_word = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < command.size() && command[j] != '"'; ++j) {
                if (command[j] == '\\' && j + 1 < command.size() &&
                    std::string_view("\"\\$`\n").find(command[j + 1]) != std::string_view::npos) {
                    ++j;
                }
                word += command[j];
            }
            if (j >= command.size()) {
                throw ValueError("No closing quotation in: " + command);
            }
            i = j;
            in_word = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    if (words.empty()) {
        throw ValueError("Empty credential_process command");
    }
    return words;
}

}  // namespace gatewarden::aws
