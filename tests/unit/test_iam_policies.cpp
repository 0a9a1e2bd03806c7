// The IAM policies in examples/iam must allow exactly the AWS actions the tool
// can send: a missing action fails a run half-way on a real account, an extra
// one grants more than the tool needs. The actions are derived from what the
// program carries (the embedded service models, which hold only the
// operations the code calls) and from the requests of the S3 client.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "aws/model.hpp"
#include "base/value.hpp"
#include "support/source_tree.hpp"

using gatewarden::Json;

namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = gatewarden::testing_support::sourceDir();
using gatewarden::testing_support::readText;

enum class Role { Vpc, Workflow };

// Which role's policy grants the operations of each embedded service model:
// the VPC role changes and measures the VPC, the workflow role assumes roles.
const std::map<std::string, Role> kServiceRoles = {
    {"ec2", Role::Vpc},
    {"cloudwatch", Role::Vpc},
    {"sts", Role::Workflow},
};

// Operations that no identity policy grants: they are sent with a web
// identity token instead of signed credentials, and AWS checks them against
// the trust policy of the role they name.
const std::set<std::string> kTrustPolicyOnly = {"AssumeRoleWithWebIdentity"};

// The IAM action of each request of the S3 client (AWS's S3 authorization
// reference): listing a prefix is s3:ListBucket, the batch delete is checked
// as s3:DeleteObject for each key.
const std::map<std::string, std::string> kS3Actions = {
    {"ListObjectsV2", "s3:ListBucket"},   {"GetObject", "s3:GetObject"},
    {"PutObject", "s3:PutObject"},        {"DeleteObject", "s3:DeleteObject"},
    {"DeleteObjects", "s3:DeleteObject"},
};

// The stems of the model files the build embeds.
std::vector<std::string> model_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kSourceDir / "src/aws/models")) {
        if (entry.path().extension() == ".json") {
            names.push_back(entry.path().stem().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The operations of an embedded model, by API name.
std::vector<std::string> model_operations(const std::string& service) {
    const std::string_view text = gatewarden::aws::models::embedded(service);
    if (text.empty()) {
        throw std::runtime_error("the program embeds no model " + service);
    }
    std::vector<std::string> operations;
    const Json model = Json::parse(text);
    for (const auto& [name, op] : model.at("operations").items()) {
        operations.push_back(name);
    }
    return operations;
}

// The operation names the S3 client sends (its send("Operation", ...) calls).
std::set<std::string> s3_requests() {
    const std::string source = readText(kSourceDir / "src/aws/s3.cpp");
    static const std::regex call(R"re(send\(\s*"([A-Za-z0-9]+)")re");
    std::set<std::string> requests;
    for (std::sregex_iterator it(source.begin(), source.end(), call), end; it != end; ++it) {
        requests.insert((*it)[1].str());
    }
    return requests;
}

struct Derived {
    std::map<Role, std::set<std::string>> actions;
    std::vector<std::string> problems;  // what the derivation could not place
};

Derived derive_actions() {
    Derived derived;
    for (const std::string& service : model_names()) {
        const auto role = kServiceRoles.find(service);
        if (role == kServiceRoles.end()) {
            derived.problems.push_back("no role is assigned the operations of the model " +
                                       service + " (kServiceRoles)");
            continue;
        }
        for (const std::string& operation : model_operations(service)) {
            if (!kTrustPolicyOnly.contains(operation)) {
                derived.actions[role->second].insert(service + ":" + operation);
            }
        }
    }
    const auto requests = s3_requests();
    if (requests.empty()) {
        derived.problems.push_back("found no request in src/aws/s3.cpp");
    }
    for (const std::string& request : requests) {
        const auto action = kS3Actions.find(request);
        if (action == kS3Actions.end()) {
            derived.problems.push_back("the S3 request " + request +
                                       " has no IAM action in kS3Actions");
            continue;
        }
        derived.actions[Role::Workflow].insert(action->second);
    }
    return derived;
}

Json read_policy(const std::string& file) {
    return Json::parse(readText(kSourceDir / "examples/iam" / file));
}

// The actions a policy allows; a form the comparison cannot read (a Deny, a
// NotAction, a wildcard, a missing resource) is a failure of its own.
std::set<std::string> allowed_actions(const Json& policy, const std::string& file) {
    EXPECT_EQ(policy.value("Version", ""), "2012-10-17") << file;
    std::set<std::string> actions;
    for (const Json& statement : policy.at("Statement")) {
        EXPECT_EQ(statement.value("Effect", ""), "Allow") << file << ": " << statement.dump();
        EXPECT_FALSE(statement.contains("NotAction")) << file << ": " << statement.dump();
        EXPECT_TRUE(statement.contains("Resource")) << file << ": " << statement.dump();
        const Json& listed = statement.at("Action");
        for (const Json& action : listed.is_array() ? listed : Json::array({listed})) {
            const std::string name = action.get<std::string>();
            EXPECT_EQ(name.find('*'), std::string::npos) << file << " names a wildcard: " << name;
            EXPECT_TRUE(actions.insert(name).second) << file << " lists twice: " << name;
        }
    }
    return actions;
}

std::string joined(const std::set<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += "\n  " + item;
    }
    return text.empty() ? " (none)" : text;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

}  // namespace

TEST(IamPolicies, EachPolicyAllowsExactlyTheActionsOfItsRole) {
    const Derived derived = derive_actions();
    EXPECT_TRUE(derived.problems.empty()) << ::testing::PrintToString(derived.problems);

    const std::vector<std::pair<Role, std::string>> policies = {
        {Role::Vpc, "vpc-role-policy.json"},
        {Role::Workflow, "workflow-role-policy.json"},
    };
    for (const auto& [role, file] : policies) {
        SCOPED_TRACE(file);
        const auto found = derived.actions.find(role);
        const auto expected =
            found == derived.actions.end() ? std::set<std::string>{} : found->second;
        const auto documented = allowed_actions(read_policy(file), file);
        EXPECT_EQ(documented, expected)
            << "the tool sends, the policy does not allow:" << joined(minus(expected, documented))
            << "\nthe policy allows, the tool never sends:" << joined(minus(documented, expected));
    }
}

TEST(IamPolicies, EveryEmbeddedOperationIsOneTheCodeCalls) {
    // The models keep only the operations the code calls; one left over
    // after its call went would put an action into a policy for nothing.
    const std::string code = gatewarden::testing_support::programSources();
    for (const std::string& service : model_names()) {
        for (const std::string& operation : model_operations(service)) {
            const bool called =
                code.find('"' + operation + '"') != std::string::npos ||
                code.find('"' + gatewarden::aws::snake_case(operation) + '"') != std::string::npos;
            EXPECT_TRUE(called) << service << " model holds " << operation
                                << ", which no source file names";
        }
    }
}
