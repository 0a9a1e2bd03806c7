#include "aws/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "aws/client.hpp"
#include "aws/url.hpp"
#include "base/text.hpp"

namespace gatewarden::aws {

namespace {

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string expand_home(const std::string& path) {
    if (path.starts_with("~/") || path == "~") {
        const auto home = env("HOME");
        return (home ? *home : std::string()) + path.substr(1);
    }
    return path;
}

std::string read_text(const std::string& path) {
    std::ifstream in(expand_home(path));
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits "key = value" or "key: value" at the first separator.
bool split_setting(const std::string& line, std::string& key, std::string& value) {
    const auto sep = line.find_first_of("=:");
    if (sep == std::string::npos) {
        return false;
    }
    key = ascii_lower(trim(line.substr(0, sep)));
    value = trim(line.substr(sep + 1));
    return !key.empty();
}

std::string service_key(const std::string& service_id) {
    std::string key = ascii_lower(service_id);
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

}  // namespace

std::optional<std::string> env(const char* name) {
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

bool env_true(const char* name) {
    const auto value = env(name);
    return value && ascii_lower(trim(*value)) == "true";
}

std::map<std::string, Section> parse_ini(const std::string& text) {
    std::map<std::string, Section> sections;
    Section* current = nullptr;
    std::string nested_key;  // the key whose value the indented lines below continue
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::string stripped = trim(line);
        if (stripped.empty() || stripped[0] == '#' || stripped[0] == ';') {
            continue;
        }
        const bool indented = std::isspace(static_cast<unsigned char>(line[0]));
        if (!indented && stripped.front() == '[' && stripped.back() == ']') {
            current = &sections[trim(stripped.substr(1, stripped.size() - 2))];
            nested_key.clear();
            continue;
        }
        if (current == nullptr) {
            continue;
        }
        std::string key, value;
        if (indented && !nested_key.empty()) {
            if (split_setting(stripped, key, value)) {
                (*current)[nested_key + "." + key] = value;
            }
            continue;
        }
        if (!split_setting(stripped, key, value)) {
            continue;
        }
        (*current)[key] = value;
        nested_key = value.empty() ? key : std::string();
    }
    return sections;
}

SharedConfig::SharedConfig(std::map<std::string, Section> config,
                           std::map<std::string, Section> credentials)
    : credentials_(std::move(credentials)) {
    for (auto& [name, section] : config) {
        if (name.starts_with("profile ") || name.starts_with("profile\t")) {
            auto& profile = profiles_[trim(name.substr(8))];
            for (auto& [key, value] : section) {
                profile[key] = std::move(value);
            }
        } else if (name.starts_with("services ")) {
            services_[trim(name.substr(9))] = std::move(section);
        } else if (name == "default") {
            // "[profile default]" wins over "[default]", whichever comes first.
            profiles_["default"].insert(section.begin(), section.end());
        }
    }
}

SharedConfig SharedConfig::load() {
    const std::string config_path = env("AWS_CONFIG_FILE").value_or("~/.aws/config");
    const std::string credentials_path =
        env("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials");
    return SharedConfig(parse_ini(read_text(config_path)), parse_ini(read_text(credentials_path)));
}

std::optional<Section> SharedConfig::config_profile(const std::string& name) const {
    const auto it = profiles_.find(name);
    return it == profiles_.end() ? std::nullopt : std::optional<Section>(it->second);
}

std::optional<Section> SharedConfig::credentials_profile(const std::string& name) const {
    const auto it = credentials_.find(name);
    return it == credentials_.end() ? std::nullopt : std::optional<Section>(it->second);
}

bool SharedConfig::has_profile(const std::string& name) const {
    return profiles_.contains(name) || credentials_.contains(name);
}

std::optional<std::string> SharedConfig::setting(const std::string& profile,
                                                 const std::string& key) const {
    for (const auto* source : {&credentials_, &profiles_}) {
        if (const auto it = source->find(profile); it != source->end()) {
            if (const auto value = it->second.find(key); value != it->second.end()) {
                return value->second;
            }
        }
    }
    return std::nullopt;
}

std::optional<Section> SharedConfig::services(const std::string& name) const {
    const auto it = services_.find(name);
    return it == services_.end() ? std::nullopt : std::optional<Section>(it->second);
}

std::string default_profile_name() {
    if (const auto profile = env("AWS_PROFILE"); profile && !profile->empty()) {
        return *profile;
    }
    if (const auto profile = env("AWS_DEFAULT_PROFILE"); profile && !profile->empty()) {
        return *profile;
    }
    return "default";
}

bool profile_named_by_environment() {
    const auto a = env("AWS_PROFILE");
    const auto b = env("AWS_DEFAULT_PROFILE");
    return (a && !a->empty()) || (b && !b->empty());
}

Settings Settings::load(const std::optional<std::string>& profile) {
    Settings settings;
    settings.files = SharedConfig::load();
    settings.profile = profile ? *profile : default_profile_name();
    if ((profile || profile_named_by_environment()) &&
        !settings.files.has_profile(settings.profile)) {
        throw CredentialsError("The config profile (" + settings.profile + ") could not be found");
    }
    const auto setting = [&](const char* key) {
        return settings.files.setting(settings.profile, key);
    };
    if (const auto region = env("AWS_REGION"); region && !region->empty()) {
        settings.region = *region;
    } else if (const auto fallback = env("AWS_DEFAULT_REGION"); fallback && !fallback->empty()) {
        settings.region = *fallback;
    } else if (const auto configured = setting("region")) {
        settings.region = *configured;
    }
    std::optional<std::string> attempts = env("AWS_MAX_ATTEMPTS");
    if (!attempts) {
        attempts = setting("max_attempts");
    }
    if (attempts) {
        try {
            settings.max_attempts = std::stoi(*attempts);
        } catch (const std::exception&) {
            throw ValueError("Invalid value for max_attempts: " + *attempts);
        }
        if (settings.max_attempts < 1) {
            throw ValueError("Invalid value for max_attempts: " + *attempts);
        }
    }
    settings.use_fips_endpoint = settings.flag("AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint");
    settings.use_dualstack_endpoint =
        settings.flag("AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint");
    settings.ca_bundle = env("AWS_CA_BUNDLE");
    if (!settings.ca_bundle) {
        settings.ca_bundle = setting("ca_bundle");
    }
    if (settings.ca_bundle) {
        settings.ca_bundle = expand_home(*settings.ca_bundle);
    }
    return settings;
}

bool Settings::flag(const char* env_name, const std::string& key) const {
    if (env(env_name)) {
        return env_true(env_name);
    }
    const auto value = files.setting(profile, key);
    return value && ascii_lower(trim(*value)) == "true";
}

std::optional<std::string> Settings::configured_endpoint(const std::string& service_id) const {
    if (flag("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "ignore_configured_endpoint_urls")) {
        return std::nullopt;
    }
    const std::string env_name = ascii_upper("AWS_ENDPOINT_URL_" + service_key(service_id));
    if (const auto url = env(env_name.c_str()); url && !url->empty()) {
        return url;
    }
    if (const auto url = env("AWS_ENDPOINT_URL"); url && !url->empty()) {
        return url;
    }
    if (const auto url = service_setting(service_key(service_id), "endpoint_url")) {
        return url;
    }
    return files.setting(profile, "endpoint_url");
}

std::optional<std::string> Settings::service_setting(const std::string& service_key,
                                                     const std::string& key) const {
    const auto services_name = files.setting(profile, "services");
    if (!services_name) {
        return std::nullopt;
    }
    const auto section = files.services(*services_name);
    if (!section) {
        return std::nullopt;
    }
    const auto it = section->find(service_key + "." + key);
    return it == section->end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace gatewarden::aws
