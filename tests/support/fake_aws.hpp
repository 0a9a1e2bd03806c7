// In-process fakes behind the AWS client interfaces, for unit tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aws/client.hpp"

namespace gatewarden::testing {

// A scriptable service client: each operation answers through the handler
// set for it (by API name, "DescribeNatGateways"); calls are journaled in
// order. An operation without a handler answers an empty mapping.
class FakeServiceClient : public aws::ServiceClient {
  public:
    using Handler = std::function<Json(const Json& params)>;
    struct Call {
        std::string operation;  // API name
        Json params;
    };
    struct WaiterCall {
        std::string waiter;
        Json params;
    };

    explicit FakeServiceClient(std::string region = "us-east-1") : region_(std::move(region)) {}

    // Sets the handler of an operation (API name or snake case).
    void on(const std::string& operation, Handler handler);
    // The operation's handler (an empty one when none is set): to wrap it.
    Handler handler(const std::string& operation) const;
    // Answers an operation with a fixed reply.
    void reply(const std::string& operation, Json reply);
    // Makes an operation fail with a ClientError of that code and message.
    void fail(const std::string& operation, const std::string& code,
              const std::string& message = "failed", long http_status = 400);
    // Makes a waiter fail with a WaiterError of that text.
    void failWaiter(const std::string& waiter, const std::string& reason);
    // Makes the waiter succeed again.
    void passWaiter(const std::string& waiter) { failing_waiters_.erase(waiter); }

    Json call(const std::string& operation, const Json& params = Json::object()) override;
    std::unique_ptr<aws::Waiter> get_waiter(const std::string& name) override;
    std::string region() const override { return region_; }

    const std::vector<Call>& calls() const { return calls_; }
    // The calls of one operation, in order.
    std::vector<Call> calls(const std::string& operation) const;
    const std::vector<WaiterCall>& waits() const { return waits_; }
    void clearJournal() {
        calls_.clear();
        waits_.clear();
    }

    // "describe_nat_gateways" → "DescribeNatGateways"; API names unchanged.
    static std::string apiName(const std::string& operation);

  private:
    std::string region_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::string> failing_waiters_;
    std::vector<Call> calls_;
    std::vector<WaiterCall> waits_;
};

// An in-memory S3: buckets of objects; calls journaled.
class FakeS3Client : public aws::S3Client {
  public:
    struct Call {
        std::string operation;  // "list", "get", "put", "delete", "delete_many"
        std::string bucket;
        std::string key;  // key or prefix
    };

    std::vector<aws::S3Object> list_objects(const std::string& bucket,
                                            const std::string& prefix) override;
    std::string get_object(const std::string& bucket, const std::string& key) override;
    void put_object(const std::string& bucket, const std::string& key,
                    const std::string& body) override;
    void delete_object(const std::string& bucket, const std::string& key) override;
    void delete_objects(const std::string& bucket, const std::vector<std::string>& keys) override;
    std::string region() const override { return "us-east-1"; }

    std::map<std::string, std::map<std::string, std::string>>& buckets() { return buckets_; }
    const std::vector<Call>& calls() const { return calls_; }
    // Number of calls that write or delete.
    std::size_t writeCalls() const;

  private:
    std::map<std::string, std::map<std::string, std::string>> buckets_;
    std::vector<Call> calls_;
};

}  // namespace gatewarden::testing
