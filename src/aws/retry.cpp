/*
 * Sends a request and repeats it while the outcome is worth another try, attempts remain and the
 * quota can pay for one. The quota belongs to the sender and carries over between calls to send,
 * so a run of failures in one call leaves fewer retries for the next. Successes refill it. An
 * error answer comes back in the result, while a connection failure that is not retried is thrown.
 */
#include "aws/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "base/clock.hpp"

namespace gatewarden::aws {

namespace {

// Must match the starting value of quota_ in the header. At 5 a retry, a full quota pays for 100
// retries with no success between them.
constexpr int kQuotaMax = 500;
constexpr int kRetryCost = 5;
constexpr int kNoRetryIncrement = 1;
constexpr double kMaxBackoffSeconds = 20.0;

double jitter() {
    static std::mt19937_64 engine{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

bool is_throttling_code(const std::string& code) {
    static const std::array<const char*, 14> codes{"Throttling",
                                                   "ThrottlingException",
                                                   "ThrottledException",
                                                   "RequestThrottledException",
                                                   "TooManyRequestsException",
                                                   "ProvisionedThroughputExceededException",
                                                   "TransactionInProgressException",
                                                   "RequestLimitExceeded",
                                                   "BandwidthLimitExceeded",
                                                   "LimitExceededException",
                                                   "RequestThrottled",
                                                   "SlowDown",
                                                   "PriorRequestNotComplete",
                                                   "EC2ThrottledException"};
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Other statuses count only through their code: a 400 with RequestTimeout is transient, a plain
// 400 is not.
bool is_transient(long status, const std::string& code) {
    return status == 500 || status == 502 || status == 503 || status == 504 ||
           code == "RequestTimeout" || code == "RequestTimeoutException" ||
           code == "PriorRequestNotComplete";
}

bool RetryingSender::acquire(int cost) {
    if (quota_ < cost) {
        return false;
    }
    quota_ -= cost;
    return true;
}

void RetryingSender::release(int cost) {
    // Capped, so a long run of successes cannot save up more: 498 plus 5 gives 500.
    quota_ = std::min(kQuotaMax, quota_ + cost);
}

RetryingSender::Result RetryingSender::send(const std::function<http::Request()>& make_request,
                                            const std::string& operation) {
    int retry_cost = 0;  // capacity taken by the retry now under way
    for (int attempt = 1;; ++attempt) {
        Result result;
        result.attempts = attempt;
        bool retryable = false;
        try {
            result.response = http::transport().send(make_request());
        } catch (const http::CertificateError&) {
            throw;
        } catch (const http::ReplyTooLarge& error) {
            throw http::ReplyTooLarge("The " + operation + " reply was refused: " + error.what());
        } catch (const http::ConnectionError&) {
            // The attempt count is tested first, so the last attempt takes nothing from the quota.
            if (attempt >= max_attempts_ || !acquire(kRetryCost)) {
                throw;
            }
            retryable = true;
        }
        if (!retryable) {
            if (result.response.status < 300) {
                // Only the latest retry is paid back: after two retries 10 were taken and 5
                // return. A success at the first attempt returns 1.
                release(retry_cost > 0 ? retry_cost : kNoRetryIncrement);
                return result;
            }
            // A redirect lands here too, since everything from 300 up is an error; the caller
            // reads it from the result.
            result.error = parse_error(result.response.status, result.response.body);
            const bool retry = is_throttling_code(result.error->code) ||
                               is_transient(result.response.status, result.error->code);
            if (!retry || attempt >= max_attempts_ || !acquire(kRetryCost)) {
                return result;
            }
        }
        retry_cost = kRetryCost;
        // Attempts 1, 2 and 3 give caps of 1, 2 and 4 seconds; attempt 6 would give 32 and is held
        // at 20.
        const double cap = std::min(std::pow(2.0, attempt - 1), kMaxBackoffSeconds);
        clock::sleep_for(clock::Duration(static_cast<long long>(jitter() * cap * 1000.0)));
    }
}

}  // namespace gatewarden::aws
