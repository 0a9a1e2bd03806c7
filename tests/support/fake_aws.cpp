/*
 * Answers AWS calls from memory and keeps a journal of what was asked. Operation names are brought
 * to one spelling first, so a handler set under the snake case name also serves calls made with
 * the API name, and the journal can be searched by either. Service calls run a stored handler,
 * waiters pass or throw according to a table of failures, and the S3 fake works on nested maps
 * that tests can also reach directly.
 */
#include "support/fake_aws.hpp"

#include <cctype>

#include "aws/run_changes.hpp"

namespace gatewarden::testing {

namespace {

class FakeWaiter : public aws::Waiter {
  public:
    // The journal is held by reference and belongs to the client, so a waiter must not outlive the
    // client that made it.
    FakeWaiter(std::string name, std::vector<FakeServiceClient::WaiterCall>& journal,
               std::optional<std::string> failure)
        : name_(std::move(name)), journal_(journal), failure_(std::move(failure)) {}

    void wait(const Json& params) override {
        // Recorded before the failure is thrown, so a failed wait shows up in waits() too.
        journal_.push_back({name_, params});
        if (failure_) {
            throw aws::WaiterError(*failure_);
        }
    }

  private:
    std::string name_;
    std::vector<FakeServiceClient::WaiterCall>& journal_;
    std::optional<std::string> failure_;
};

}  // namespace

std::string FakeServiceClient::apiName(const std::string& operation) {
    // A name counts as an API name when it starts with a capital and has no underscore; it must
    // come back unchanged, since it is looked up as a key.
    if (operation.find('_') == std::string::npos && !operation.empty() &&
        std::isupper(static_cast<unsigned char>(operation[0]))) {
        return operation;
    }
    std::string out;
    bool upper = true;
    for (char c : operation) {
        if (c == '_') {
            upper = true;
            continue;
        }
        // Letters that do not follow an underscore keep their case, so a plain "describe" becomes
        // "Describe".
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

void FakeServiceClient::on(const std::string& operation, Handler handler) {
    handlers_[apiName(operation)] = std::move(handler);
}

FakeServiceClient::Handler FakeServiceClient::handler(const std::string& operation) const {
    auto it = handlers_.find(apiName(operation));
    return it == handlers_.end() ? Handler() : it->second;
}

void FakeServiceClient::reply(const std::string& operation, Json reply) {
    on(operation, [reply = std::move(reply)](const Json&) { return reply; });
}

void FakeServiceClient::fail(const std::string& operation, const std::string& code,
                             const std::string& message, long http_status) {
    const std::string api = apiName(operation);
    // The lambda copies the code, message and API name, because it runs long after these
    // parameters are gone.
    on(operation,
       [=](const Json&) -> Json { throw aws::ClientError(code, message, api, http_status); });
}

void FakeServiceClient::failWaiter(const std::string& waiter, const std::string& reason) {
    failing_waiters_[waiter] = reason;
}

Json FakeServiceClient::call(const std::string& operation, const Json& params) {
    const std::string api = apiName(operation);
    // As the real client does, before the request goes out.
    aws::note_call(api);
    // Journaled before the handler runs, so calls that end in a ClientError are counted as well.
    calls_.push_back({api, params});
    auto it = handlers_.find(api);
    if (it == handlers_.end()) {
        return Json::object();
    }
    return it->second(params);
}

std::unique_ptr<aws::Waiter> FakeServiceClient::get_waiter(const std::string& name) {
    std::optional<std::string> failure;
    // The failure is copied into the waiter here; a later failWaiter or passWaiter affects waiters
    // obtained afterwards, not this one.
    if (auto it = failing_waiters_.find(name); it != failing_waiters_.end()) {
        failure = it->second;
    }
    return std::make_unique<FakeWaiter>(name, waits_, failure);
}

std::vector<FakeServiceClient::Call> FakeServiceClient::calls(const std::string& operation) const {
    const std::string api = apiName(operation);
    std::vector<Call> out;
    for (const auto& call : calls_) {
        if (call.operation == api) {
            out.push_back(call);
        }
    }
    return out;
}

std::vector<aws::S3Object> FakeS3Client::list_objects(const std::string& bucket,
                                                      const std::string& prefix) {
    calls_.push_back({"list", bucket, prefix});
    std::vector<aws::S3Object> out;
    // An unknown bucket springs up empty and lists nothing. The map keeps keys sorted, so objects
    // come out in key order.
    for (const auto& [key, body] : buckets_[bucket]) {
        if (key.rfind(prefix, 0) == 0) {
            out.push_back({key, body.size()});
        }
    }
    return out;
}

std::string FakeS3Client::get_object(const std::string& bucket, const std::string& key) {
    calls_.push_back({"get", bucket, key});
    auto& objects = buckets_[bucket];
    auto it = objects.find(key);
    if (it == objects.end()) {
        // An unknown bucket ends here as well, because the lookup above has just created it empty.
        throw aws::ClientError("NoSuchKey", "The specified key does not exist.", "GetObject", 404);
    }
    return it->second;
}

void FakeS3Client::put_object(const std::string& bucket, const std::string& key,
                              const std::string& body) {
    calls_.push_back({"put", bucket, key});
    buckets_[bucket][key] = body;
}

void FakeS3Client::delete_object(const std::string& bucket, const std::string& key) {
    calls_.push_back({"delete", bucket, key});
    buckets_[bucket].erase(key);
}

void FakeS3Client::delete_objects(const std::string& bucket, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        // One entry per key, not per request: deleting three keys adds 3 to writeCalls(), and an
        // empty list adds nothing.
        calls_.push_back({"delete_many", bucket, key});
        buckets_[bucket].erase(key);
    }
}

std::size_t FakeS3Client::writeCalls() const {
    std::size_t count = 0;
    for (const auto& call : calls_) {
        if (call.operation != "list" && call.operation != "get") {
            ++count;
        }
    }
    return count;
}

}  // namespace gatewarden::testing
