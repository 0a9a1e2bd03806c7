/*
 * Runs model-described AWS operations over signed HTTP POSTs and polls them until a resource
 * reaches a wanted state. A call checks and serializes its parameters, sends them with retries,
 * parses the answer and, for a paged operation, repeats the exchange until no next token is left,
 * so the caller sees one joined reply. Waiters sit on top: each attempt is a complete call, pages
 * included, whose reply or service error is tested against the model's acceptors. Where requests
 * go and which region they are signed for is settled once, when the client is constructed.
 */
#include "aws/service_client.hpp"

#include <algorithm>
#include <cctype>

#include "aws/paging.hpp"
#include "aws/run_changes.hpp"
#include "aws/url.hpp"
#include "base/clock.hpp"
#include "base/pytext.hpp"
#include "base/text.hpp"

namespace gatewarden::aws {

namespace {

// The few JMESPath forms the waiters use: "A[].B.C" (a projection over a
// list) and "A.B".
Json search(const std::string& expression, const Json& data) {
    // Walks the expression one dot-separated field at a time. For "A[].B[].C", A must be a list;
    // then the B lists of its items are spliced into one flat list, and C is read from each entry,
    // giving a flat list of values.
    Json current = data;
    bool projected = false;
    std::size_t start = 0;
    while (start <= expression.size()) {
        auto end = expression.find('.', start);
        if (end == std::string::npos) {
            end = expression.size();
        }
        std::string field = expression.substr(start, end - start);
        // The size test leaves a bare "[]" as an ordinary field name, so a flattened field has at
        // least one character before its brackets.
        const bool flatten = field.size() > 2 && field.ends_with("[]");
        if (flatten) {
            field.resize(field.size() - 2);
        }
        const auto step = [&](const Json& value) -> Json {
            const auto found = get(value, field);
            return found ? *found : Json();
        };
        // Once a list has been opened, each later field applies to its items instead of to the
        // list itself. Items without the field are dropped: three items of which one lacks it give
        // two values, and the matchers see only those two.
        if (projected) {
            Json next = Json::array();
            for (const auto& item : current) {
                Json value = step(item);
                if (flatten && value.is_array()) {
                    for (auto& inner : value) {
                        next.push_back(std::move(inner));
                    }
                } else if (!value.is_null()) {
                    next.push_back(std::move(value));
                }
            }
            current = std::move(next);
        } else {
            current = step(current);
            if (flatten) {
                // A null result here, unlike an empty list, still lets both list matchers answer
                // "no match", since they ask for a non-empty array.
                if (!current.is_array()) {
                    return Json();
                }
                projected = true;
            }
        }
        // After the last field `end` is the expression's size, so this moves `start` one past it
        // and ends the loop.
        start = end + 1;
    }
    return current;
}

// One rule of a waiter: when `matcher` finds `expected` in the outcome of a call, the waiter takes
// `state`. `argument` is the path expression and stays empty for matchers that need none.
struct Acceptor {
    std::string state;
    std::string matcher;
    std::string argument;
    Json expected;

    // Words the reason for the WaiterError text; an unlisted matcher is worded as an error code.
    std::string explanation() const {
        if (matcher == "pathAll") {
            return "For expression \"" + argument + "\" all members matched expected path: \"" +
                   py_str(expected) + "\"";
        }
        if (matcher == "pathAny") {
            return "For expression \"" + argument + "\" we matched expected path: \"" +
                   py_str(expected) + "\" at least once";
        }
        if (matcher == "path") {
            return "For expression \"" + argument + "\" we matched expected path: \"" +
                   py_str(expected) + "\"";
        }
        if (matcher == "status") {
            return "Matched expected HTTP status code: " + py_str(expected);
        }
        return "Matched expected service error code: " + py_str(expected);
    }

    // `error` is set when the call answered with an error.
    bool matches(const Json& reply, const ClientError* error) const {
        // An error matcher can't match a successful reply, and compares the service's error code,
        // not its message.
        if (matcher == "error") {
            return error != nullptr && expected == Json(error->code());
        }
        if (matcher == "status") {
            // On success the status comes from the metadata that Client::call puts into the reply,
            // so this matcher depends on that step.
            return py_eq(expected, error ? Json(error->http_status())
                                         : get_or(get_or(reply, "ResponseMetadata", Json::object()),
                                                  "HTTPStatusCode", Json()));
        }
        // After an error there is no reply to search, so path matchers stop here.
        if (error != nullptr) {
            return false;
        }
        const Json result = search(argument, reply);
        if (matcher == "path") {
            return result == expected;
        }
        // Needed because std::all_of is true for an empty range: without this, a listing with no
        // entries would satisfy "pathAll" and could end the wait as a success.
        if (!result.is_array() || result.empty()) {
            return false;
        }
        if (matcher == "pathAll") {
            return std::all_of(result.begin(), result.end(),
                               [&](const Json& v) { return v == expected; });
        }
        // Reached by "pathAny" and by any matcher not named above.
        return std::any_of(result.begin(), result.end(),
                           [&](const Json& v) { return v == expected; });
    }
};

// Polls one operation until an acceptor ends the wait. It shares ownership of the client and
// copies what it needs from the model's waiter entry.
class ModelWaiter : public Waiter {
  public:
    ModelWaiter(std::shared_ptr<Client> client, std::string name, const Json& config)
        : client_(std::move(client)),
          name_(std::move(name)),
          operation_(at(config, "operation").get<std::string>()),
          delay_(at(config, "delay").get<int>()),
          max_attempts_(at(config, "maxAttempts").get<int>()) {
        for (const auto& a : at(config, "acceptors")) {
            acceptors_.push_back({at(a, "state").get<std::string>(),
                                  at(a, "matcher").get<std::string>(),
                                  get_or(a, "argument", "").get<std::string>(), at(a, "expected")});
        }
    }

    // Returns on a success state and throws WaiterError on a failure state, an unmatched service
    // error or too many attempts. Exceptions other than ClientError pass straight through to the
    // caller.
    void wait(const Json& params) override {
        Json request = params.is_null() ? Json::object() : params;
        double delay = delay_;
        int max_attempts = max_attempts_;
        // "WaiterConfig" overrides the model's delay and attempt count for this wait only. It is
        // removed from the request because it is addressed to the waiter and is no parameter of
        // the operation.
        if (const auto config = get(request, "WaiterConfig")) {
            delay = get_or(*config, "Delay", delay).get<double>();
            max_attempts = get_or(*config, "MaxAttempts", max_attempts).get<int>();
            request.erase("WaiterConfig");
        }
        // Points into `acceptors_`, which is filled in the constructor and not changed afterwards.
        // It keeps the latest match even when later attempts match nothing, so the final message
        // can name it.
        const Acceptor* last_matched = nullptr;
        for (int attempt = 1;; ++attempt) {
            Json reply;
            std::optional<ClientError> error;
            try {
                reply = client_->call(operation_, request);
            } catch (const ClientError& e) {
                error = e;
            }
            const Acceptor* matched = nullptr;
            // The first matching acceptor wins, so the order given in the model decides between
            // overlapping rules.
            for (const auto& acceptor : acceptors_) {
                if (acceptor.matches(reply, error ? &*error : nullptr)) {
                    matched = &acceptor;
                    break;
                }
            }
            // A service error is tolerated only if an acceptor expects it, as when a resource is
            // not yet visible. A successful reply that matches nothing just leads to another
            // attempt.
            if (matched == nullptr && error) {
                fail("An error occurred (" + error->code() + "): " + error->error_message());
            }
            if (matched != nullptr) {
                last_matched = matched;
                if (matched->state == "success") {
                    return;
                }
                if (matched->state == "failure") {
                    fail("Waiter encountered a terminal failure state: " + matched->explanation());
                }
            }
            // Tested after the call and before the sleep: a limit of 3 means three calls with two
            // sleeps between them, and a limit of 0 still makes one call. A state other than
            // success or failure arrives here too.
            if (attempt >= max_attempts) {
                fail(last_matched == nullptr
                         ? std::string("Max attempts exceeded")
                         : "Max attempts exceeded. Previously accepted state: " +
                               last_matched->explanation());
            }
            // The delay stays a double until this cast, so a fraction counts: 2.5 becomes 2500.
            clock::sleep_for(clock::Duration(static_cast<long long>(delay * 1000)));
        }
    }

  private:
    [[noreturn]] void fail(const std::string& reason) const {
        throw WaiterError("Waiter " + name_ + " failed: " + reason);
    }

    std::shared_ptr<Client> client_;
    std::string name_;
    std::string operation_;
    double delay_;
    int max_attempts_;
    std::vector<Acceptor> acceptors_;
};

}  // namespace

const std::string& user_agent() {
    static const std::string agent = "gatewarden/0.1 (AWS layer; SigV4)";
    return agent;
}

// A configured endpoint wins over everything else, the FIPS and dual-stack settings included.
// Without one, the region picks the host, and an empty region is accepted for STS and S3 alone.
Endpoint resolve_endpoint(const Settings& settings, const std::string& service_id,
                          const std::string& endpoint_prefix, const std::string& region) {
    // Checked before the region can become part of a host name or a signature, and for configured
    // endpoints as well.
    if (!region.empty()) {
        validate_region(region);
    }
    Endpoint endpoint;
    if (auto configured = settings.configured_endpoint(service_id)) {
        parse_url(*configured);  // refuses what is no http(s) URL
        while (configured->ends_with("/")) {
            configured->pop_back();
        }
        endpoint.url = *configured;
        // A SigV4 signature must name a region even if the endpoint itself has none, hence the
        // fallback.
        endpoint.signing_region = region.empty() ? "us-east-1" : region;
        endpoint.configured = true;
        return endpoint;
    }
    const EndpointVariant variant{settings.use_fips_endpoint, settings.use_dualstack_endpoint};
    if (region.empty()) {
        // STS and S3 have global endpoints; the others need a region. The
        // global endpoints have no variants: those of us-east-1 serve.
        if (variant.fips || variant.dualstack) {
            const std::string id = ascii_lower(service_id);
            if (id == "sts" || id == "s3") {
                return {service_endpoint(endpoint_prefix, "us-east-1", variant), "us-east-1",
                        false};
            }
        }
        if (ascii_lower(service_id) == "sts") {
            return {"https://sts.amazonaws.com", "us-east-1", false};
        }
        if (ascii_lower(service_id) == "s3") {
            return {"https://s3.amazonaws.com", "us-east-1", false};
        }
        throw NoRegionError("You must specify a region.");
    }
    endpoint.url = service_endpoint(endpoint_prefix, region, variant);
    endpoint.signing_region = region;
    return endpoint;
}

namespace {

// EC2 operations whose filter list is modeled as "Filter" also take it as
// "Filters", as every AWS SDK for EC2 does; giving both is refused. Nothing
// when the parameters go out as given.
std::optional<Json> parameter_aliases(const ServiceModel& model, const Json& op,
                                      const Json& params) {
    // The cheap tests come first, so requests without "Filters" and services other than EC2 skip
    // the model lookup.
    if (!params.is_object() || !params.contains("Filters") ||
        ascii_lower(model.service_id()) != "ec2") {
        return std::nullopt;
    }
    const auto input = op.find("input");
    if (input == op.end()) {
        return std::nullopt;
    }
    const Json& shape = model.shape(at(*input, "shape").get_ref<const std::string&>());
    const auto members = shape.find("members");
    // An operation whose input has no "Filter" member keeps the caller's "Filters" untouched, as
    // that may be its modeled name.
    if (members == shape.end() || !members->contains("Filter")) {
        return std::nullopt;
    }
    if (params.contains("Filter")) {
        throw ParamValidationError(
            "Parameter 'Filter' and its alias 'Filters' were provided for "
            "operation " +
            at(op, "name").get<std::string>() + ".  Only one of them may be used.");
    }
    // Built as a new object because the caller's parameters are const and are used again for later
    // pages.
    Json renamed = Json::object();
    for (const auto& [key, value] : params.items()) {
        renamed[key == "Filters" ? "Filter" : key] = value;
    }
    return renamed;
}

}  // namespace

// The initializers build on one another: the endpoint needs the model and the region, while the
// URL and signing options need the endpoint. Members are initialized in the order the class
// declares them, so that order must be kept. `url_` gets a "/" only when the endpoint has no path
// of its own.
Client::Client(const std::string& service, const Settings& settings,
               std::shared_ptr<CredentialsProvider> credentials, const std::string& region)
    : model_(ServiceModel::get(service)),
      region_(region.empty() ? settings.region : region),
      endpoint_(resolve_endpoint(settings, model_.service_id(), model_.endpoint_prefix(), region_)),
      ca_bundle_(settings.ca_bundle),
      credentials_(std::move(credentials)),
      sender_(settings.max_attempts),
      url_(endpoint_.url + (parse_url(endpoint_.url).path.empty() ? "/" : "")),
      signing_{endpoint_.signing_region, model_.signing_name(), false} {}

// One round trip for a single page. Parameters are validated before the call is counted, so a
// rejected request is neither noted nor sent. Aliases are resolved here, which lets each page
// request start from the caller's original parameters.
RetryingSender::Result Client::exchange(const Json& op, const std::string& name,
                                        const Json& params) {
    // Static so that the reference `given` can bind to it when the caller passes null.
    static const Json kNoParams = Json::object();
    const Json& given = params.is_null() ? kNoParams : params;
    const std::optional<Json> renamed = parameter_aliases(model_, op, given);
    const Json& request_params = renamed ? *renamed : given;
    validate_params(model_, op, request_params);
    // Counted before it is sent: a change that times out may still be made.
    note_call(name);
    const std::string body = http::form_encode(serialize_request(model_, op, request_params));
    // Web identity is exchanged for credentials without a signature.
    const auto authtype = op.find("authtype");
    const bool unsigned_call = authtype != op.end() && *authtype == "none";
    // Fetched once per exchange: the retries of one request share these credentials, while the
    // next page asks the provider again.
    const Credentials credentials = unsigned_call ? Credentials{} : credentials_->get();

    // The sender calls this to build a request, so each one built is signed with the current time;
    // a SigV4 signature carries its timestamp and goes stale. The serialized body is the same each
    // time.
    auto result = sender_.send(
        [&] {
            http::Request request;
            request.method = "POST";
            request.url = url_;
            request.body = body;
            request.ca_bundle = ca_bundle_;
            request.headers.reserve(6);
            request.headers.emplace_back("Content-Type",
                                         "application/x-www-form-urlencoded; charset=utf-8");
            request.headers.emplace_back("User-Agent", user_agent());
            // Signing comes last because the signature covers the method, URL, body and headers
            // set above.
            if (!unsigned_call) {
                sign(request, credentials, signing_, clock::now());
            }
            return request;
        },
        name);
    if (result.error) {
        throw ClientError(result.error->code, result.error->message, name, result.response.status);
    }
    return result;
}

namespace {

// The reply's "ResponseMetadata" as the SDKs give it: the request id read from
// the reply, then the answer's status, headers and retries.
void add_metadata(Json& reply, const RetryingSender::Result& result) {
    Json metadata = get_or(reply, "ResponseMetadata", Json::object());
    metadata["HTTPStatusCode"] = result.response.status;
    Json headers = Json::object();
    headers.get_ref<Json::object_t&>().reserve(result.response.headers.size());
    for (const auto& [key, value] : result.response.headers) {
        // Lower-case keys let callers look headers up without knowing the server's spelling; of
        // names differing only in case, the last one stays.
        headers[ascii_lower(key)] = value;
    }
    metadata["HTTPHeaders"] = std::move(headers);
    // The first attempt is no retry: three attempts give 2.
    metadata["RetryAttempts"] = result.attempts - 1;
    reply.erase("ResponseMetadata");
    put_member(reply, "ResponseMetadata", std::move(metadata));
}

}  // namespace

std::string Client::page_after(const Json& op, const Json& params, PageTokens& tokens,
                               const std::string& token) {
    // Checked before anything is sent, since a service that repeats a token would otherwise keep
    // the paging loop running forever.
    tokens.check(token);
    const std::string& name = at(op, "name").get_ref<const std::string&>();
    return std::move(exchange(op, name, next_page_request(params, token)).response.body);
}

Json Client::call(const std::string& operation, const Json& params) {
    const Json& op = model_.operation(operation);
    const std::string& name = at(op, "name").get_ref<const std::string&>();
    auto result = exchange(op, name, params);
    // The body is moved into the parser and is spent afterwards; the metadata step needs only the
    // status, headers and attempt count left in `result`.
    Json reply = parse_reply(model_, op, std::move(result.response.body));
    add_metadata(reply, result);
    if (!is_paged(model_, op)) {
        return reply;
    }
    // A reply cut into pages is only the whole listing once every page is in.
    PageTokens tokens(name);
    // Each page's token is taken before the page is moved into the reply. Later pages contribute
    // only their bodies, so the status, headers and retry count added above are those of the first
    // answer.
    for (std::string token = take_next_token(reply); !token.empty();) {
        Json next = parse_reply(model_, op, page_after(op, params, tokens, token));
        token = take_next_token(next);
        join_page(reply, std::move(next));
    }
    return reply;
}

// Follows the same steps as `call`, but has `member` parsed into packed form and joins listings
// instead of plain replies. A change to the paging order belongs in both.
PackedListing Client::call_packed(const std::string& operation, const Json& params,
                                  const std::string& member) {
    const Json& op = model_.operation(operation);
    const std::string& name = at(op, "name").get_ref<const std::string&>();
    auto result = exchange(op, name, params);
    PackedListing listing = parse_reply_packed(model_, op, std::move(result.response.body), member);
    add_metadata(listing.reply, result);
    if (!is_paged(model_, op)) {
        return listing;
    }
    PageTokens tokens(name);
    for (std::string token = take_next_token(listing.reply); !token.empty();) {
        PackedListing next =
            parse_reply_packed(model_, op, page_after(op, params, tokens, token), member);
        token = take_next_token(next.reply);
        join_page(listing, std::move(next));
    }
    return listing;
}

std::unique_ptr<Waiter> Client::get_waiter(const std::string& name) {
    const Json& config = model_.waiter(name);
    // The model is asked with the name as given; `api` only serves the waiter's error messages.
    // "instance_running" becomes "InstanceRunning": each underscore is dropped and the letter
    // after it raised, as is the first letter.
    std::string api = name;
    if (name.find('_') != std::string::npos || (!name.empty() && std::islower(name[0]))) {
        api.clear();
        bool upper = true;
        for (char c : name) {
            if (c == '_') {
                upper = true;
                continue;
            }
            api += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    // Empty when no shared_ptr owns this client, for example one on the stack. The waiter then
    // gets its own copy, which shares the credentials provider, so it doesn't depend on the
    // original's lifetime.
    std::shared_ptr<Client> self = weak_from_this().lock();
    if (!self) {
        self = std::make_shared<Client>(*this);
    }
    return std::make_unique<ModelWaiter>(std::move(self), api, config);
}

}  // namespace gatewarden::aws
