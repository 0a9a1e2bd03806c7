// Shared files, settings and the credential sources that need no network.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "aws/client.hpp"
#include "aws/config.hpp"
#include "aws/credentials.hpp"
#include "base/clock.hpp"
#include "test_aws_support.hpp"

using namespace gatewarden;
namespace gwt = gatewarden::testing;

namespace {

class Files {
  public:
    Files()
        : dir_(std::filesystem::temp_directory_path() /
               ("gw-creds-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    ~Files() { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path) << text;
        return path.string();
    }

  private:
    std::filesystem::path dir_;
};

}  // namespace

TEST(SharedFiles, IniDialect) {
    const auto sections = aws::parse_ini(
        "# comment\n[default]\nregion = eu-west-1\n; other comment\n[profile dev]\n"
        "Region: us-east-2\ns3 =\n  addressing_style = path\n  max_concurrent_requests=3\n"
        "output = json\n[services local]\nec2 =\n  endpoint_url = http://127.0.0.1:1\n"
        "[default]\nmax_attempts = 4\n[profile default]\nregion = us-west-2\n");
    EXPECT_EQ(sections.at("default"),
              (aws::Section{{"region", "eu-west-1"}, {"max_attempts", "4"}}));
    EXPECT_EQ(sections.at("profile dev"), (aws::Section{{"region", "us-east-2"},
                                                        {"s3", ""},
                                                        {"s3.addressing_style", "path"},
                                                        {"s3.max_concurrent_requests", "3"},
                                                        {"output", "json"}}));
    EXPECT_EQ(sections.at("services local").at("ec2.endpoint_url"), "http://127.0.0.1:1");
    // "[profile default]" wins over "[default]" though it sorts after it.
    const aws::SharedConfig shared(sections, {});
    EXPECT_EQ(shared.setting("default", "region"), "us-west-2");
    EXPECT_EQ(shared.setting("default", "max_attempts"), "4");
}

TEST(SharedFiles, SettingsOfAProfile) {
    Files files;
    gwt::EnvScope env{{{"AWS_CONFIG_FILE", files.write("config",
                                                       "[default]\nregion = eu-west-1\n"
                                                       "[profile dev]\nregion = us-east-2\n"
                                                       "max_attempts = 7\nservices = local\n"
                                                       "endpoint_url = http://profile.test\n"
                                                       "[services local]\nec2 =\n"
                                                       "  endpoint_url = http://ec2.local\n")},
                       {"AWS_SHARED_CREDENTIALS_FILE",
                        files.write("credentials", "[dev]\nregion = ap-south-1\n")}}};
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        std::string region;
        int attempts;
        std::optional<std::string> ec2, sts;
    };
    const std::vector<Case> cases{
        {"default profile", {}, "eu-west-1", 3, std::nullopt, std::nullopt},
        // The credentials file wins over the config file for the same key.
        {"named profile",
         {{"AWS_PROFILE", "dev"}},
         "ap-south-1",
         7,
         "http://ec2.local",
         "http://profile.test"},
        {"environment first",
         {{"AWS_PROFILE", "dev"},
          {"AWS_MAX_ATTEMPTS", "2"},
          {"AWS_REGION", "us-west-1"},
          {"AWS_ENDPOINT_URL", "http://env.test"}},
         "us-west-1",
         2,
         "http://env.test",
         "http://env.test"},
        {"ignored endpoints",
         {{"AWS_PROFILE", "dev"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}},
         "ap-south-1",
         7,
         std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        for (const char* name : {"AWS_PROFILE", "AWS_MAX_ATTEMPTS", "AWS_REGION",
                                 "AWS_ENDPOINT_URL", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"}) {
            env.set(name, std::nullopt);
        }
        for (const auto& [k, v] : c.env) {
            env.set(k, v);
        }
        const auto settings = aws::Settings::load();
        EXPECT_EQ(settings.region, c.region) << c.name;
        EXPECT_EQ(settings.max_attempts, c.attempts) << c.name;
        EXPECT_EQ(settings.configured_endpoint("EC2"), c.ec2) << c.name;
        EXPECT_EQ(settings.configured_endpoint("STS"), c.sts) << c.name;
    }
    env.set("AWS_PROFILE", "nobody");
    EXPECT_THROW(aws::Settings::load(), aws::CredentialsError);
    env.set("AWS_PROFILE", std::nullopt);
    env.set("AWS_MAX_ATTEMPTS", "zero");
    EXPECT_THROW(aws::Settings::load(), ValueError);
}

TEST(Credentials, StaticSourcesInChainOrder) {
    Files files;
    gwt::EnvScope env{{{"AWS_SHARED_CREDENTIALS_FILE",
                        files.write("credentials",
                                    "[default]\naws_access_key_id = FILEKEY\n"
                                    "aws_secret_access_key = filesecret\n"
                                    "[tokened]\naws_access_key_id = TK\n"
                                    "aws_secret_access_key = ts\naws_session_token = tt\n")},
                       {"AWS_CONFIG_FILE", files.write("config",
                                                       "[profile cfg]\naws_access_key_id = CFGKEY\n"
                                                       "aws_secret_access_key = c\n"
                                                       "[profile tokened]\n")}}};
    const auto resolve = [] {
        auto provider = aws::default_credentials(aws::Settings::load());
        const auto c = provider->get();
        return provider->method() + ":" + c.access_key + ":" + c.token;
    };
    EXPECT_EQ(resolve(), "shared-credentials-file:FILEKEY:");
    env.set("AWS_PROFILE", "cfg");
    EXPECT_EQ(resolve(), "config-file:CFGKEY:");
    env.set("AWS_PROFILE", "tokened");
    EXPECT_EQ(resolve(), "shared-credentials-file:TK:tt");
    env.set("AWS_ACCESS_KEY_ID", "ENVKEY");
    env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    env.set("AWS_SESSION_TOKEN", "envtoken");
    EXPECT_EQ(resolve(), "env:ENVKEY:envtoken");
    env.set("AWS_SECRET_ACCESS_KEY", std::nullopt);
    EXPECT_THROW(resolve(), aws::CredentialsError);
}

TEST(Credentials, RefreshedBeforeExpiry) {
    clock::FakeClock fake;
    int fetches = 0;
    auto provider = aws::refreshing_credentials(
        [&] {
            ++fetches;
            return aws::Expiring{{"K" + std::to_string(fetches), "s", "t"},
                                 clock::now() + std::chrono::minutes(60)};
        },
        "test");
    EXPECT_EQ(provider->get().access_key, "K1");
    fake.advance(std::chrono::minutes(49));
    EXPECT_EQ(provider->get().access_key, "K1");
    fake.advance(std::chrono::minutes(2));  // less than ten minutes left
    EXPECT_EQ(provider->get().access_key, "K2");
}

TEST(Credentials, CommandSplitting) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"aws-vault exec prod --json", {"aws-vault", "exec", "prod", "--json"}},
        {"python3 '/opt/my tools/creds.py'  --a", {"python3", "/opt/my tools/creds.py", "--a"}},
        {R"(cmd "a \"quoted\" word" b\ c)", {"cmd", R"(a "quoted" word)", "b c"}},
        {"cmd ''", {"cmd", ""}},
    };
    for (const auto& [command, words] : cases) {
        EXPECT_EQ(aws::split_command(command), words) << command;
    }
    EXPECT_THROW(aws::split_command("cmd 'open"), ValueError);
    EXPECT_THROW(aws::split_command("   "), ValueError);
}

namespace {

// The access key and signing region of a signed request.
std::pair<std::string, std::string> signer_of(const http::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (name == "Authorization") {
            const auto start = value.find("Credential=") + 11;
            const auto key_end = value.find('/', start);
            const auto region_start = value.find('/', key_end + 1) + 1;
            return {value.substr(start, key_end - start),
                    value.substr(region_start, value.find('/', region_start) - region_start)};
        }
    }
    return {};
}

}  // namespace

TEST(Credentials, RoleProfilesAndTheirSources) {
    Files files;
    const std::string credentials =
        files.write("credentials",
                    "[static]\naws_access_key_id = STATIC\naws_secret_access_key = s\n"
                    "[both]\naws_access_key_id = BOTH\naws_secret_access_key = s\n");
    const std::string config = files.write(
        "config",
        "[profile top]\nregion = eu-west-1\nrole_arn = arn:aws:iam::1:role/top\n"
        "source_profile = middle\n"
        "[profile middle]\nregion = ap-south-1\nrole_arn = arn:aws:iam::1:role/middle\n"
        "source_profile = static\n"
        // Static keys win over the source profile's own role.
        "[profile with-both]\nrole_arn = arn:aws:iam::1:role/top\nsource_profile = both\n"
        "[profile both]\nrole_arn = arn:aws:iam::1:role/never\nsource_profile = static\n"
        // A profile may source its own static keys.
        "[profile self]\nrole_arn = arn:aws:iam::1:role/self\nsource_profile = self\n"
        "aws_access_key_id = SELF\naws_secret_access_key = s\n"
        "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
        "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
        "[profile dangling]\nrole_arn = arn:aws:iam::1:role/d\nsource_profile = nobody\n"
        "[profile empty-source]\nrole_arn = arn:aws:iam::1:role/e\nsource_profile = empty\n"
        "[profile empty]\nregion = us-east-1\n"
        "[profile bad-duration]\nrole_arn = arn:aws:iam::1:role/t\nsource_profile = static\n"
        "duration_seconds = an hour\n");
    gwt::EnvScope env{{{"AWS_SHARED_CREDENTIALS_FILE", credentials},
                       {"AWS_CONFIG_FILE", config},
                       {"AWS_ENDPOINT_URL", "http://aws.test"}}};
    gwt::RuleTransportScope transport;
    // Each assumption answers with a key named after the role.
    transport->on(gwt::body_has("Action=AssumeRole"), [](const http::Request& r) {
        const auto role = r.body.substr(r.body.find("role%2F") + 7);
        const std::string key = "ASIA-" + role.substr(0, role.find('&'));
        return http::Response{200,
                              {},
                              "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" +
                                  key +
                                  "</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
                                  "<SessionToken>t</SessionToken></Credentials>"
                                  "</AssumeRoleResult></AssumeRoleResponse>"};
    });
    struct Case {
        const char* profile;
        std::string result;  // key, or the error text
        // (role assumed, key that signed it, signing region), in order.
        std::vector<std::tuple<std::string, std::string, std::string>> assumptions;
    };
    const std::vector<Case> cases{
        {"top",
         "ASIA-top",
         {{"middle", "STATIC", "eu-west-1"}, {"top", "ASIA-middle", "eu-west-1"}}},
        {"with-both", "ASIA-top", {{"top", "BOTH", "us-east-1"}}},
        {"self", "ASIA-self", {{"self", "SELF", "us-east-1"}}},
        {"loop-a",
         "Infinite loop in credential configuration detected. Attempting to load from profile "
         "loop-a which has already been visited.",
         {}},
        {"dangling",
         "The source_profile \"nobody\" referenced in the profile \"dangling\" does not exist.",
         {}},
        {"empty-source", "The source profile \"empty\" must have credentials.", {}},
        {"bad-duration",
         "The profile \"bad-duration\" has an invalid duration_seconds: an hour",
         {}},
    };
    for (const auto& c : cases) {
        transport->requests.clear();
        env.set("AWS_PROFILE", c.profile);
        std::string result;
        try {
            result = aws::default_credentials(aws::Settings::load())->get().access_key;
        } catch (const aws::CredentialsError& e) {
            result = e.what();
        }
        EXPECT_EQ(result, c.result) << c.profile;
        std::vector<std::tuple<std::string, std::string, std::string>> assumptions;
        for (const auto& request : transport->requests) {
            const auto role = request.body.substr(request.body.find("role%2F") + 7);
            const auto [key, region] = signer_of(request);
            assumptions.emplace_back(role.substr(0, role.find('&')), key, region);
        }
        EXPECT_EQ(assumptions, c.assumptions) << c.profile;
    }
}

TEST(Credentials, RefusedSources) {
    Files files;
    const std::string process = files.write("process.sh",
                                            "case \"$1\" in\n"
                                            "  v2) echo '{\"Version\": 2}';;\n"
                                            "  none) echo '{\"AccessKeyId\": \"K\"}';;\n"
                                            "  *) echo 'session expired' >&2; exit 3;;\n"
                                            "esac\n");
    gwt::EnvScope env{
        {{"AWS_SHARED_CREDENTIALS_FILE", files.write("credentials",
                                                     "[half]\naws_access_key_id = HALF\n"
                                                     "[secret-only]\naws_secret_access_key = s\n")},
         {"AWS_CONFIG_FILE",
          files.write("config",
                      "[profile half]\naws_access_key_id = CFG\naws_secret_access_key = c\n"
                      "[profile v2]\ncredential_process = sh " +
                          process +
                          " v2\n"
                          "[profile none]\ncredential_process = sh " +
                          process +
                          " none\n"
                          "[profile fails]\ncredential_process = sh " +
                          process + " fail\n")}}};
    const std::vector<std::pair<const char*, std::string>> cases{
        // An access key without its secret is refused, not passed over for the config file's.
        {"half",
         "Partial credentials found in shared-credentials-file, missing: "
         "aws_secret_access_key"},
        {"secret-only", "Unable to locate credentials"},
        {"v2",
         "Error when retrieving credentials from custom-process: Unsupported version '2' "
         "for credential process provider, supported versions: 1"},
        {"none",
         "Error when retrieving credentials from custom-process: Unsupported version "
         "'<Version key not provided>' for credential process provider, supported "
         "versions: 1"},
        {"fails", "Error when retrieving credentials from custom-process: session expired\n"},
    };
    for (const auto& [profile, text] : cases) {
        env.set("AWS_PROFILE", profile);
        try {
            aws::default_credentials(aws::Settings::load())->get();
            ADD_FAILURE() << profile;
        } catch (const aws::CredentialsError& e) {
            EXPECT_EQ(e.what(), text) << profile;
        }
    }
}
