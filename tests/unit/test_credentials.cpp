// Shared files, settings and the credential sources that need no network.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>

#include "aws/client.hpp"
#include "aws/config.hpp"
#include "aws/credentials.hpp"
#include "base/clock.hpp"
#include "test_aws_support.hpp"

using namespace gatewarden;
namespace gwt = gatewarden::testing;

namespace {

// A scratch directory whose name comes from the process id, made on construction and removed with
// its contents on destruction. Two objects alive in one process would share the directory, and the
// first to go would take the other's files with it, so a test holds one at a time. It must outlive
// whatever reads the paths it handed out.
class Files {
  public:
    Files()
        : dir_(std::filesystem::temp_directory_path() /
               ("gw-creds-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    ~Files() { std::filesystem::remove_all(dir_); }
    // Opening the stream truncates, so a second write under the same name replaces the text; the
    // token renewal test relies on that. The stream is a temporary that closes at the end of its
    // statement, so the text is on disk before the path is returned.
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
    // The sample packs the dialect's rules together: a key is lowercased, ":" separates as well as
    // "=", and indented lines under an empty key become "key.subkey". The unindented "output" line
    // ends that nesting, and the second "[default]" adds to the first instead of replacing it.
    const auto sections = aws::parse_ini(
        "# comment\n[default]\nregion = eu-west-1\n; other comment\n[profile dev]\n"
        "Region: us-east-2\ns3 =\n  addressing_style = path\n  max_concurrent_requests=3\n"
        "output = json\n[services local]\nec2 =\n  endpoint_url = http://127.0.0.1:1\n"
        "[default]\nmax_attempts = 4\n[profile default]\nregion = us-west-2\n");
    // Whole sections are compared, so a stray key, for instance one made from a comment line,
    // fails the test as surely as a lost one.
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
    // The two spellings are merged key by key: "[profile default]" supplies the region but has no
    // max_attempts, so the value 4 from "[default]" still shows through.
    EXPECT_EQ(shared.setting("default", "max_attempts"), "4");
}

// Checks which source wins for region, attempts and endpoints when the environment, the
// credentials file and the config file disagree. Each row names a profile and overrides, and the
// settings are loaded afresh for it.
TEST(SharedFiles, SettingsOfAProfile) {
    Files files;
    // The files are written while the environment list is being built, so both variables already
    // point at finished files. Here the credentials file carries a plain setting, not keys, to
    // show that it is consulted for those as well.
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
        // No value means that no endpoint is configured for the service, which is different from
        // an empty address.
        std::optional<std::string> ec2, sts;
    };
    // In the "dev" rows the region is ap-south-1 from the credentials file, not us-east-2 from the
    // config file. EC2 takes the address in "[services local]", while STS has no entry there and
    // falls back to the profile's endpoint_url. AWS_ENDPOINT_URL beats both, even the service's
    // own entry. With nothing set, attempts come out as 10.
    const std::vector<Case> cases{
        {"default profile", {}, "eu-west-1", 10, std::nullopt, std::nullopt},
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
        // One environment serves all the rows, so what an earlier row set has to be removed first.
        // A row that uses another variable needs it added to this list, or its value leaks into
        // the rows after it.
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
    // A profile that neither file mentions is an error, not a quiet return to the defaults.
    env.set("AWS_PROFILE", "nobody");
    EXPECT_THROW(aws::Settings::load(), aws::CredentialsError);
    // The unknown profile has to go first, or loading would fail because of it and the malformed
    // number would not be what is tested. The two failures also have different exception types.
    env.set("AWS_PROFILE", std::nullopt);
    env.set("AWS_MAX_ATTEMPTS", "zero");
    EXPECT_THROW(aws::Settings::load(), ValueError);
}

// Walks the static sources from the weakest setup to the strongest without resetting in between,
// so each step also shows that the new source beats the ones already in place. The order of the
// steps matters.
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
    // Settings and provider are built anew on each call, so a changed variable takes effect. The
    // result is "method:key:token"; without a session token it ends in a bare colon, as in
    // "env:KEY:".
    const auto resolve = [] {
        auto provider = aws::default_credentials(aws::Settings::load());
        const auto c = provider->get();
        return provider->method() + ":" + c.access_key + ":" + c.token;
    };
    EXPECT_EQ(resolve(), "shared-credentials-file:FILEKEY:");
    env.set("AWS_PROFILE", "cfg");
    EXPECT_EQ(resolve(), "config-file:CFGKEY:");
    // This profile is in both files, but its config section is empty, so key, secret and token all
    // come from the credentials file.
    env.set("AWS_PROFILE", "tokened");
    EXPECT_EQ(resolve(), "shared-credentials-file:TK:tt");
    // AWS_PROFILE still names "tokened" here, so this shows that keys in the environment win even
    // when a profile is chosen explicitly.
    env.set("AWS_ACCESS_KEY_ID", "ENVKEY");
    env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    env.set("AWS_SESSION_TOKEN", "envtoken");
    EXPECT_EQ(resolve(), "env:ENVKEY:envtoken");
    // With the key left and the secret gone, the environment counts as a broken source. The chain
    // stops with an error and does not go on to the "tokened" profile, whose keys are complete.
    env.set("AWS_SECRET_ACCESS_KEY", std::nullopt);
    EXPECT_THROW(resolve(), aws::CredentialsError);
}

// Credentials are reused until less than ten minutes of life remain and are then fetched again by
// the next get(). Time moves only through the fake clock, so the margin can be tested without
// waiting.
TEST(Credentials, RefreshedBeforeExpiry) {
    clock::FakeClock fake;
    int fetches = 0;
    auto provider = aws::refreshing_credentials(
        [&] {
            ++fetches;
            // The key carries the fetch count, so a test can tell from the key alone whether it
            // got a cached answer or a new one. The expiry counts from the moment of the fetch.
            return aws::Expiring{{"K" + std::to_string(fetches), "s", "t"},
                                 clock::now() + std::chrono::minutes(60)};
        },
        "test");
    EXPECT_EQ(provider->get().access_key, "K1");
    // At 49 minutes of 60, eleven are left, just outside the margin. Two more minutes leave nine,
    // which is inside it.
    fake.advance(std::chrono::minutes(49));
    EXPECT_EQ(provider->get().access_key, "K1");
    fake.advance(std::chrono::minutes(2));  // less than ten minutes left
    EXPECT_EQ(provider->get().access_key, "K2");
}

TEST(Credentials, CommandSplitting) {
    // Runs of spaces count as one separator, and quotes may hold spaces without becoming part of
    // the word. A backslash escapes a quote inside double quotes and a space outside them. A pair
    // of empty quotes still yields a word, so "cmd ''" has two words, not one.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"aws-vault exec prod --json", {"aws-vault", "exec", "prod", "--json"}},
        {"python3 '/opt/my tools/creds.py'  --a", {"python3", "/opt/my tools/creds.py", "--a"}},
        {R"(cmd "a \"quoted\" word" b\ c)", {"cmd", R"(a "quoted" word)", "b c"}},
        {"cmd ''", {"cmd", ""}},
    };
    for (const auto& [command, words] : cases) {
        EXPECT_EQ(aws::split_command(command), words) << command;
    }
    // An unclosed quote is refused instead of being closed at the end of the text. A blank command
    // is refused too, as it has no program to run.
    EXPECT_THROW(aws::split_command("cmd 'open"), ValueError);
    EXPECT_THROW(aws::split_command("   "), ValueError);
}

namespace {

// The access key and signing region of a signed request.
std::pair<std::string, std::string> signer_of(const http::Request& request) {
    for (const auto& [name, value] : request.headers) {
        if (name == "Authorization") {
            // The credential scope reads key/date/region/service/aws4_request, and 11 is the
            // length of "Credential=". For "Credential=STATIC/20231114/eu-west-1/sts/aws4_request"
            // the first slash ends STATIC, the next one ends the date, and the region runs from
            // there to the third.
            const auto start = value.find("Credential=") + 11;
            const auto key_end = value.find('/', start);
            const auto region_start = value.find('/', key_end + 1) + 1;
            return {value.substr(start, key_end - start),
                    value.substr(region_start, value.find('/', region_start) - region_start)};
        }
    }
    // An unsigned request yields two empty strings, which match no expected signer and so show up
    // as a failed comparison.
    return {};
}

}  // namespace

// Follows source_profile chains and checks both the final key and every AssumeRole request on the
// way: which role, signed by whose key, for which region. Broken chains must fail before a request
// is sent.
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
    // The endpoint override sends STS calls to a made-up host, where the rules of the transport
    // below answer them.
    gwt::EnvScope env{{{"AWS_SHARED_CREDENTIALS_FILE", credentials},
                       {"AWS_CONFIG_FILE", config},
                       {"AWS_ENDPOINT_URL", "http://aws.test"}}};
    gwt::RuleTransportScope transport;
    // Each assumption answers with a key named after the role.
    transport->on(gwt::body_has("Action=AssumeRole"), [](const http::Request& r) {
        // The role ARN is percent-encoded in the form body, so its slash appears as "%2F", and 7
        // is the length of "role%2F". A body with "role%2Fmiddle&" gives the key "ASIA-middle",
        // which lets the next request in the chain be traced back to this answer.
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
    // For "top" the chain is resolved from its far end: STATIC signs for "middle", and the key
    // that returns signs for "top". Both calls use eu-west-1, the region of the chosen profile,
    // not the ap-south-1 of "middle". Profiles without a region sign for us-east-1. In "with-both"
    // the role named "never" must not appear among the assumptions.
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
        // The transport is shared by all rows and keeps what it received, so the record is emptied
        // to leave just this row's requests.
        transport->requests.clear();
        env.set("AWS_PROFILE", c.profile);
        std::string result;
        try {
            result = aws::default_credentials(aws::Settings::load())->get().access_key;
        } catch (const aws::CredentialsError& e) {
            // The error text takes the place of the key, so rows that succeed and rows that fail
            // are checked by the same comparison.
            result = e.what();
        }
        EXPECT_EQ(result, c.result) << c.profile;
        std::vector<std::tuple<std::string, std::string, std::string>> assumptions;
        for (const auto& request : transport->requests) {
            const auto role = request.body.substr(request.body.find("role%2F") + 7);
            const auto [key, region] = signer_of(request);
            assumptions.emplace_back(role.substr(0, role.find('&')), key, region);
        }
        // Comparing the whole list checks order and number as well, so a needless extra assumption
        // fails. For the error rows it proves that nothing was sent.
        EXPECT_EQ(assumptions, c.assumptions) << c.profile;
    }
}

// Sources that are present but unusable must stop with a precise message. The texts are compared
// in full, so changing the wording of an error means changing it here.
TEST(Credentials, RefusedSources) {
    Files files;
    // Stands in for an external credential program, with its argument choosing the misbehaviour:
    // an unsupported version, no version at all, or a message on stderr with exit status 3. It is
    // run through "sh", so the file needs no execute permission.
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
    // The access key id decides whether a source counts as present. "half" has one without a
    // secret and is reported as partial, though the config file holds a complete pair.
    // "secret-only" has none, so the source is passed over and the chain ends empty. The newline
    // closing the "fails" text is the one echo wrote to stderr.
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
            // Reached when no exception came. It records the failure and lets the remaining
            // profiles run.
            ADD_FAILURE() << profile;
        } catch (const aws::CredentialsError& e) {
            EXPECT_EQ(e.what(), text) << profile;
        }
    }
}

// Separates two limits: inside the renewal margin a failed fetch is tolerated because the old
// credentials still work, but very near expiry the failure reaches the caller.
TEST(Credentials, FailedRenewalKeepsCredentialsThatStillHold) {
    clock::FakeClock fake;
    int fetches = 0;
    bool failing = false;
    auto provider = aws::refreshing_credentials(
        [&] {
            if (failing) {
                // Thrown before the counter moves, so only successful fetches are numbered and the
                // key after K1 is K2 despite the failed attempt.
                throw aws::CredentialsError("STS unreachable");
            }
            ++fetches;
            return aws::Expiring{{"K" + std::to_string(fetches), "s", "t"},
                                 clock::now() + std::chrono::minutes(60)};
        },
        "test");
    EXPECT_EQ(provider->get().access_key, "K1");
    failing = true;
    fake.advance(std::chrono::minutes(55));  // five minutes left: kept
    EXPECT_EQ(provider->get().access_key, "K1");
    failing = false;  // the next use renews
    // The clock has not moved since the failure, so this also shows that a failed renewal does not
    // put off the next attempt.
    EXPECT_EQ(provider->get().access_key, "K2");
    failing = true;
    // K2 was fetched at minute 55 and so runs until minute 115; this step goes to 114 and a half.
    // Unlike the five minutes left earlier, that is too little to hand out, even though K2 has not
    // quite expired.
    fake.advance(std::chrono::seconds(59 * 60 + 30));  // half a minute left: no use
    EXPECT_THROW(provider->get(), aws::CredentialsError);
}

namespace {

// The expiry is a fixed instant, 1700003600 in Unix time, one hour after the 1700000000 that
// appears in an expected session name below. It does not move with the clock, so a renewed key
// expires at the same moment as the first.
std::string web_identity_reply(const std::string& key) {
    return "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
           "<AccessKeyId>" +
           key +
           "</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken>"
           "<Expiration>2023-11-14T23:13:20Z</Expiration></Credentials>"
           "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
}

std::string form_field(const std::string& body, const std::string& name) {
    const auto start = body.find(name + "=");
    if (start == std::string::npos) {
        return "<none>";
    }
    const auto value = start + name.size() + 1;
    // For the last field there is no "&" to find, and the resulting huge length is cut by substr
    // to the end of the body.
    return body.substr(value, body.find('&', value) - value);
}

// The default chain's "method:key", or the text of its CredentialsError,
// after clearing `cleared` and setting `values` in `env`.
std::string resolve_chain(gwt::EnvScope& env, std::initializer_list<const char*> cleared,
                          const std::map<std::string, std::optional<std::string>>& values) {
    // Clearing has to come before setting, because the same name is usually in both lists and the
    // value given for the case must win.
    for (const char* name : cleared) {
        env.set(name, std::nullopt);
    }
    for (const auto& [k, v] : values) {
        env.set(k, v);
    }
    try {
        auto provider = aws::default_credentials(aws::Settings::load());
        const auto key = provider->get().access_key;
        // The method is that of the outermost step: a role reached through web identity reports
        // "assume-role". Exceptions other than CredentialsError are not turned into text and reach
        // the test.
        return provider->method() + ":" + key;
    } catch (const aws::CredentialsError& e) {
        return e.what();
    }
}

// Names are compared exactly, including case, so the caller must spell the header as it is sent,
// above all when checking that it is absent.
bool has_header(const http::Request& request, const std::string& name) {
    for (const auto& [k, v] : request.headers) {
        if (k == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Places web identity in the chain, after environment keys but before the keys of a profile, and
// checks that login kinds which can't be served are refused by name. The second half keeps one
// provider alive to watch it renew.
TEST(Credentials, WebIdentityAndSsoInTheSdkOrder) {
    Files files;
    const std::string token = files.write("token", "jwt-one");
    gwt::EnvScope env{
        {{"AWS_SHARED_CREDENTIALS_FILE", files.write("credentials",
                                                     "[default]\naws_access_key_id = FILEKEY\n"
                                                     "aws_secret_access_key = s\n")},
         {"AWS_CONFIG_FILE",
          files.write("config",
                      "[profile wi]\nrole_arn = arn:aws:iam::1:role/wi\n"
                      "web_identity_token_file = " +
                          token +
                          "\nrole_session_name = wi-session\n"
                          "[profile wi-no-role]\nweb_identity_token_file = " +
                          token +
                          "\n"
                          "[profile wi-source]\nrole_arn = arn:aws:iam::1:role/top\n"
                          "source_profile = wi\n"
                          // Keys next to an SSO login are never used in its place.
                          "[profile sso]\nsso_session = corp\nsso_account_id = 1\n"
                          "sso_role_name = Admin\naws_access_key_id = NOT-THIS\n"
                          "aws_secret_access_key = s\n"
                          "[profile sso-source]\nrole_arn = arn:aws:iam::1:role/top\n"
                          "source_profile = sso\n"
                          "[profile legacy-sso]\nsso_start_url = https://corp.awsapps.com/start\n"
                          "[profile console]\nlogin_session = arn:aws:iam::1:user/u\n"
                          "credential_process = never-run\n")},
         {"AWS_ENDPOINT_URL", "http://aws.test"},
         {"AWS_DEFAULT_REGION", "eu-west-1"}}};
    gwt::RuleTransportScope transport;
    int issued = 0;
    transport->on(gwt::body_has("Action=AssumeRoleWithWebIdentity"), [&](const http::Request&) {
        return http::Response{200, {}, web_identity_reply("ASIA-WI-" + std::to_string(++issued))};
    });
    // The trailing "&" keeps this rule off the web identity calls, whose action begins with the
    // same "AssumeRole" but goes on with "WithWebIdentity".
    transport->reply(gwt::body_has("Action=AssumeRole&"), 200,
                     "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIA-TOP"
                     "</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t"
                     "</SessionToken></Credentials></AssumeRoleResult></AssumeRoleResponse>");
    const std::string sso_refusal =
        "logs in through AWS IAM Identity Center (SSO, sso_session), which this tool cannot "
        "do; use static keys, a role, web identity or credential_process instead.";
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        std::string result;         // method:key, or the error text
        std::string role, session;  // of the web identity request, if one is made
    };
    // The first row chooses no profile, so FILEKEY in "[default]" is available and still loses to
    // the token file. Without a configured session name, one is built from the clock. "sso-source"
    // is refused under the name of its source, "sso", where the login is set. "console" also has a
    // credential_process, yet the refusal comes first and the command is not run.
    const std::vector<Case> cases{
        {"environment, before the profile's own keys",
         {{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
          {"AWS_ROLE_ARN", "arn:aws:iam::1:role/env"},
          {"AWS_ROLE_SESSION_NAME", "ci-run"}},
         "assume-role-with-web-identity:ASIA-WI-1",
         "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fenv",
         "ci-run"},
        {"environment keys come first",
         {{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
          {"AWS_ROLE_ARN", "arn:aws:iam::1:role/env"},
          {"AWS_ACCESS_KEY_ID", "ENVKEY"},
          {"AWS_SECRET_ACCESS_KEY", "s"}},
         "env:ENVKEY",
         "",
         ""},
        {"profile",
         {{"AWS_PROFILE", "wi"}},
         "assume-role-with-web-identity:ASIA-WI-1",
         "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fwi",
         "wi-session"},
        {"profile, role from the environment",
         {{"AWS_PROFILE", "wi-no-role"}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/env"}},
         "assume-role-with-web-identity:ASIA-WI-1",
         "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fenv",
         "botocore-session-1700000000"},
        {"token file without a role",
         {{"AWS_PROFILE", "wi-no-role"}},
         "The profile \"wi-no-role\" or the environment names a web identity token file but no "
         "role: set role_arn in the profile or AWS_ROLE_ARN",
         "",
         ""},
        {"web identity as the source of a role",
         {{"AWS_PROFILE", "wi-source"}},
         "assume-role:ASIA-TOP",
         "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fwi",
         "wi-session"},
        {"SSO profile", {{"AWS_PROFILE", "sso"}}, "The profile \"sso\" " + sso_refusal, "", ""},
        {"SSO profile as a source",
         {{"AWS_PROFILE", "sso-source"}},
         "The profile \"sso\" " + sso_refusal,
         "",
         ""},
        {"SSO profile of the legacy form",
         {{"AWS_PROFILE", "legacy-sso"}},
         "The profile \"legacy-sso\" logs in through AWS IAM Identity Center (SSO, "
         "sso_start_url), which this tool cannot do; use static keys, a role, web identity or "
         "credential_process instead.",
         "",
         ""},
        {"console login session",
         {{"AWS_PROFILE", "console"}},
         "The profile \"console\" uses a console login session (login_session), which this "
         "tool cannot do; use static keys, a role, web identity or credential_process instead.",
         "",
         ""},
    };
    // The clock stays still throughout the rows, which keeps the generated session name
    // predictable and leaves the full hour for the renewal steps afterwards.
    clock::FakeClock fake;
    for (const auto& c : cases) {
        // Starting the count again makes every row expect "ASIA-WI-1", whatever its place in the
        // table.
        issued = 0;
        transport->requests.clear();
        EXPECT_EQ(
            resolve_chain(env,
                          {"AWS_PROFILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
                           "AWS_ROLE_SESSION_NAME", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
                          c.env),
            c.result)
            << c.name;
        const auto exchanges = transport->with("Action=AssumeRoleWithWebIdentity");
        // An assertion, not an expectation, because front() below must not be reached with an
        // empty list. A row with no role expects no exchange; the AssumeRole call in the
        // "wi-source" row is not counted here.
        ASSERT_EQ(exchanges.size(), c.role.empty() ? 0u : 1u) << c.name;
        if (!c.role.empty()) {
            const auto& r = exchanges.front();
            EXPECT_EQ(form_field(r.body, "RoleArn"), c.role) << c.name;
            EXPECT_EQ(form_field(r.body, "RoleSessionName"), c.session) << c.name;
            EXPECT_EQ(form_field(r.body, "WebIdentityToken"), "jwt-one") << c.name;
            // The token is the proof: the exchange carries no signature.
            EXPECT_FALSE(has_header(r, "Authorization")) << c.name;
        }
    }

    // Renewed before the hour is over, with the token file as it is then.
    for (const char* name : {"AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN"}) {
        env.set(name, std::nullopt);
    }
    env.set("AWS_PROFILE", "wi");
    issued = 0;
    transport->requests.clear();
    // This provider is kept for all the calls that follow, unlike in resolve_chain, which builds a
    // new one each time and so could never show a renewal.
    auto provider = aws::default_credentials(aws::Settings::load());
    EXPECT_EQ(provider->get().access_key, "ASIA-WI-1");
    // The token changes while the first key is still good. At 45 minutes fifteen are left, so the
    // old key is returned and the new token is not yet sent. At 51 minutes nine are left, and the
    // renewal reads the file again.
    files.write("token", "jwt-two");
    fake.advance(std::chrono::minutes(45));
    EXPECT_EQ(provider->get().access_key, "ASIA-WI-1");
    fake.advance(std::chrono::minutes(6));
    EXPECT_EQ(provider->get().access_key, "ASIA-WI-2");
    const auto exchanges = transport->with("Action=AssumeRoleWithWebIdentity");
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(form_field(exchanges[1].body, "WebIdentityToken"), "jwt-two");
    // The session name from the profile has to survive the renewal, with just the token changing.
    EXPECT_EQ(form_field(exchanges[1].body, "RoleSessionName"), "wi-session");
}

// When no metadata token can be had, instance credentials are read without one, unless the
// environment or the profile forbids it. The environment has the last word in both directions.
TEST(Credentials, InstanceProfileReadPlainlyWhenNoTokenComesUnlessTurnedOff) {
    Files files;
    // The credentials file is empty and the config file holds no keys, so the chain gets as far as
    // the instance metadata, which is enabled here and pointed at a made-up host.
    gwt::EnvScope env{{{"AWS_CONFIG_FILE", files.write("config",
                                                       "[profile strict]\n"
                                                       "ec2_metadata_v1_disabled = true\n")},
                       {"AWS_SHARED_CREDENTIALS_FILE", files.write("credentials", "")},
                       {"AWS_EC2_METADATA_DISABLED", "false"},
                       {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://imds.test"}}};
    const std::string refusal =
        "Unable to locate credentials: No instance metadata token could be had from "
        "http://imds.test, and reads without one are turned off (AWS_EC2_METADATA_V1_DISABLED "
        "or the profile's ec2_metadata_v1_disabled)";
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> env;
        std::string result;  // method:key, or the error text
    };
    const std::vector<Case> cases{
        {"token request cannot connect", {}, "iam-role:ASIA-INSTANCE"},
        {"turned off by the environment", {{"AWS_EC2_METADATA_V1_DISABLED", "true"}}, refusal},
        {"turned off by the profile", {{"AWS_PROFILE", "strict"}}, refusal},
        {"the environment wins over the profile",
         {{"AWS_PROFILE", "strict"}, {"AWS_EC2_METADATA_V1_DISABLED", "false"}},
         "iam-role:ASIA-INSTANCE"},
    };
    for (const auto& c : cases) {
        // A new transport for each row starts with no recorded requests, so the count below
        // belongs to this row alone.
        gwt::RuleTransportScope transport;
        transport->drop(gwt::url_has("/latest/api/token"));
        transport->on(gwt::url_has("/security-credentials/"), [](const http::Request& r) {
            // The metadata service is read in two steps: the path ending in a slash answers with
            // the role's name, and the path with that name added answers with its credentials. One
            // rule covers both and tells them apart by the ending.
            if (r.url.ends_with("/security-credentials/")) {
                return http::Response{200, {}, "instance-role"};
            }
            return http::Response{200,
                                  {},
                                  R"({"Code": "Success", "AccessKeyId": "ASIA-INSTANCE",
                                      "SecretAccessKey": "s", "Token": "t",
                                      "Expiration": "2099-01-01T00:00:00Z"})"};
        });
        EXPECT_EQ(resolve_chain(env, {"AWS_PROFILE", "AWS_EC2_METADATA_V1_DISABLED"}, c.env),
                  c.result)
            << c.name;
        // The expected result also decides the expected traffic. A success takes three requests:
        // the dropped token call, the role name and the credentials. A refusal stops after the
        // first.
        const bool plain = c.result.starts_with("iam-role");
        // Only the token request when plain reads are off; two plain reads else.
        EXPECT_EQ(transport->requests.size(), plain ? 3u : 1u) << c.name;
        for (const auto& r : transport->requests) {
            // With no token obtained, the header must be left out entirely, not sent with an empty
            // value.
            EXPECT_FALSE(has_header(r, "x-aws-ec2-metadata-token")) << c.name;
        }
    }
}
