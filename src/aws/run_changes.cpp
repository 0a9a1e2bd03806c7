#include "aws/run_changes.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/logging.hpp"

namespace gatewarden::aws {

namespace {

std::uint64_t& changes() {
    static std::uint64_t count = 0;
    return count;
}

using Key = std::pair<const ServiceClient*, std::string>;

struct KeptReads {
    std::uint64_t stamp = 0;
    std::map<Key, std::shared_ptr<const Json>> replies;
    std::map<Key, std::shared_ptr<const PackedListing>> listings;
};

// Set once the process is ending.
bool& exiting() {
    static bool ending = false;
    return ending;
}

// Never destroyed: clients held in statics go at exit, after any static
// of this file, and each of them drops its reads here.
KeptReads& kept() {
    static auto* reads = [] {
        // Registered after the statics that hold clients were built, so it
        // runs before they go.
        std::atexit([] { exiting() = true; });
        return new KeptReads;
    }();
    return *reads;
}

// Reads dropped while the process ends stay where they are: taking a large
// listing apart at exit is time spent for nothing.
template <class Reply>
void drop(std::shared_ptr<const Reply> reply) noexcept {
    if (exiting()) {
        static auto* parked = new std::vector<std::shared_ptr<const Reply>>;
        try {
            parked->push_back(std::move(reply));
        } catch (...) {
            // Out of memory while ending: the reply is freed after all.
        }
    }
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// "DescribeRouteTables" and "describe_route_tables" → "describeroutetables".
std::string folded(const std::string& operation) {
    std::string out;
    for (const char c : operation) {
        if (c != '_') {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return out;
}

// Either spelling of the operation is the same request.
Key keyOf(const ServiceClient& client, const std::string& operation, const Json& params) {
    return {&client, folded(operation) + "\n" + params.dump()};
}

// What is kept, with what a change made stale dropped.
KeptReads& current() {
    KeptReads& reads = kept();
    if (reads.stamp != changes()) {
        reads.replies.clear();
        reads.listings.clear();
        reads.stamp = changes();
    }
    return reads;
}

// The reply kept for the request, if this run has changed nothing since.
std::shared_ptr<const Json> keptReply(const Key& key) {
    const auto& replies = current().replies;
    auto it = replies.find(key);
    return it == replies.end() ? nullptr : it->second;
}

// The available NAT gateways of one subnet, picked from the VPC's listing
// kept since this run's last change, as EC2's subnet-id filter picks them;
// nothing when no complete listing is kept.
std::optional<Json> natGatewaysOfSubnets(ServiceClient& client, const std::string& operation,
                                         const Json& params) {
    if (folded(operation) != "describenatgateways") {
        return std::nullopt;
    }
    const auto only = params.begin();
    Json others = Json::array();
    std::set<std::string> subnets;
    for (const Json& filter : only.value()) {
        if (at(filter, "Name") != "subnet-id") {
            others.push_back(filter);
            continue;
        }
        const auto values = get(filter, "Values");
        if (!subnets.empty() || !values || !values->is_array() || values->empty()) {
            return std::nullopt;
        }
        for (const Json& value : *values) {
            if (!value.is_string()) {
                return std::nullopt;
            }
            subnets.insert(value.get<std::string>());
        }
    }
    if (subnets.empty() || others.empty()) {
        return std::nullopt;
    }
    const auto listing = keptReply(keyOf(client, operation, Json{{only.key(), others}}));
    if (!listing || !listing->is_object() || truthy(get_or(*listing, "NextToken", nullptr))) {
        return std::nullopt;
    }
    const auto ngws = get(*listing, "NatGateways");
    if (!ngws || !ngws->is_array()) {
        return std::nullopt;
    }
    Json picked = Json::array();
    for (const Json& ngw : *ngws) {
        const auto subnet = get(ngw, "SubnetId");
        if (subnet && subnet->is_string() && subnets.contains(subnet->get<std::string>())) {
            picked.push_back(ngw);
        }
    }
    Json reply = Json::object();
    for (const auto& [key, value] : listing->items()) {
        reply[key] = key == "NatGateways" ? picked : value;
    }
    return reply;
}

// The subnets named by id, taken from a listing of their VPC's subnets kept
// since this run's last change (ids are unique across VPCs); nothing unless
// the listing holds every one of them, as EC2 refuses an unknown id.
std::optional<Json> subnetsById(ServiceClient& client, const std::string& operation,
                                const Json& params) {
    if (folded(operation) != "describesubnets" || !params.is_object() || params.size() != 1) {
        return std::nullopt;
    }
    const auto ids = get(params, "SubnetIds");
    if (!ids || !ids->is_array() || ids->empty()) {
        return std::nullopt;
    }
    const std::string prefix = "describesubnets\n";
    for (const auto& [key, listing] : current().replies) {
        if (key.first != &client || key.second.rfind(prefix, 0) != 0 || !listing->is_object() ||
            truthy(get_or(*listing, "NextToken", nullptr))) {
            continue;
        }
        const Json* subnets = find_key(*listing, "Subnets");
        if (subnets == nullptr || !subnets->is_array()) {
            continue;
        }
        // The few ids asked for, each found by one walk of the listing (the
        // first record of an id, as a lookup by id would take it).
        std::map<std::string, const Json*> wanted;
        for (const Json& id : *ids) {
            if (!id.is_string()) {
                return std::nullopt;  // EC2 refuses it: the request goes out
            }
            wanted.emplace(id.get<std::string>(), nullptr);
        }
        std::size_t found = 0;
        for (const Json& subnet : *subnets) {
            const Json* id = find_key(subnet, "SubnetId");
            if (id == nullptr || !id->is_string()) {
                continue;
            }
            auto it = wanted.find(id->get_ref<const std::string&>());
            if (it != wanted.end() && it->second == nullptr) {
                it->second = &subnet;
                if (++found == wanted.size()) {
                    break;
                }
            }
        }
        if (found != wanted.size()) {
            continue;
        }
        Json picked = Json::array();
        std::set<std::string> seen;
        for (const Json& id : *ids) {
            const std::string& text = id.get_ref<const std::string&>();
            if (seen.insert(text).second) {
                picked.push_back(*wanted.at(text));
            }
        }
        Json reply = Json::object();
        for (const auto& [name, value] : listing->items()) {
            reply[name] = name == "Subnets" ? picked : value;
        }
        return reply;
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t run_changes() {
    return changes();
}

namespace {

// Why changes are stopped; empty while they are not.
std::string& stopReason() {
    static std::string reason;
    return reason;
}

}  // namespace

void stop_changes(const std::string& why) {
    if (stopReason().empty()) {
        stopReason() = why;
    }
}

bool changes_stopped() {
    return !stopReason().empty();
}

void resume_changes_for_tests() {
    stopReason().clear();
}

void note_change() {
    if (changes_stopped()) {
        logger("gatewarden.aws.run_changes")
            .error("**Error** stopping before the next change to AWS or the controller: " +
                   stopReason());
        throw SystemExit{1};
    }
    ++changes();
    // What is kept can serve nothing now: a large listing is not held on
    // through the changes until the next read.
    kept().replies.clear();
    kept().listings.clear();
}

void note_call(const std::string& operation) {
    if (!is_read_operation(operation)) {
        note_change();
    }
}

bool is_read_operation(const std::string& operation) {
    for (const char* prefix : {"Describe", "Get", "List", "describe_", "get_", "list_"}) {
        if (starts_with(operation, prefix)) {
            return true;
        }
    }
    return false;
}

namespace {

// One kept reply per request, whether or not it came through a wrapper.
ServiceClient& unwrapped(ServiceClient& client_or_wrapper) {
    auto* wrapper = dynamic_cast<ListingReuseClient*>(&client_or_wrapper);
    return wrapper != nullptr ? wrapper->wrapped() : client_or_wrapper;
}

// The reply kept in `held` for `key` while this run has changed nothing;
// else the one `read` gives, kept for the next read.
template <class Reply, class Read>
std::shared_ptr<const Reply> kept_or_read(
    std::map<Key, std::shared_ptr<const Reply>> KeptReads::*held, Key key, Read&& read) {
    KeptReads& reads = current();
    if (auto it = (reads.*held).find(key); it != (reads.*held).end()) {
        return it->second;
    }
    auto reply = std::make_shared<const Reply>(read());
    // The count is read again: a client that changed something while it
    // answered (it should not) leaves nothing to reuse.
    if (reads.stamp == run_changes()) {
        (reads.*held).emplace(std::move(key), reply);
    }
    return reply;
}

}  // namespace

std::shared_ptr<const Json> reusable_read(ServiceClient& client_or_wrapper,
                                          const std::string& operation, const Json& params) {
    ServiceClient& client = unwrapped(client_or_wrapper);
    const auto read = [&] { return client.call(operation, params); };
    if (!is_read_operation(operation)) {
        return std::make_shared<const Json>(read());
    }
    return kept_or_read(&KeptReads::replies, keyOf(client, operation, params), read);
}

std::shared_ptr<const PackedListing> reusable_listing(ServiceClient& client_or_wrapper,
                                                      const std::string& operation,
                                                      const Json& params,
                                                      const std::string& member) {
    ServiceClient& client = unwrapped(client_or_wrapper);
    const auto read = [&] { return client.call_packed(operation, params, member); };
    if (!is_read_operation(operation)) {
        return std::make_shared<const PackedListing>(read());
    }
    Key key = keyOf(client, operation, params);
    key.second += "\n" + member;
    return kept_or_read(&KeptReads::listings, std::move(key), read);
}

void forget_reads(const ServiceClient* client) noexcept {
    const auto forget = [client](auto& kept_map) {
        for (auto it = kept_map.begin(); it != kept_map.end();) {
            if (it->first.first == client) {
                drop(std::move(it->second));
                it = kept_map.erase(it);
            } else {
                it = std::next(it);
            }
        }
    };
    forget(kept().replies);
    forget(kept().listings);
}

ListingReuseClient::ListingReuseClient(std::shared_ptr<ServiceClient> wrapped,
                                       std::string listed_vpc)
    : wrapped_(std::move(wrapped)), listed_vpc_(std::move(listed_vpc)) {}

Json ListingReuseClient::call(const std::string& operation, const Json& params) {
    if (auto picked = subnetsById(*wrapped_, operation, params)) {
        return std::move(*picked);
    }
    if (!listed_vpc_.empty() && folded(operation) == "describesubnets" && params.is_object() &&
        params.size() == 1 && params.contains("SubnetIds")) {
        // The VPC's subnets, listed as its other readers list them, so that
        // the listing kept here serves them too.
        const Json vpc = {{"Filters", {{{"Name", "vpc-id"}, {"Values", {listed_vpc_}}}}}};
        reusable_read(*wrapped_, "DescribeSubnets", vpc);
        if (auto picked = subnetsById(*wrapped_, operation, params)) {
            return std::move(*picked);
        }
    }
    if (!isListing(operation, params)) {
        return wrapped_->call(operation, params);
    }
    if (auto picked = natGatewaysOfSubnets(*wrapped_, operation, params)) {
        return std::move(*picked);
    }
    return *reusable_read(*wrapped_, operation, params);
}

PackedListing ListingReuseClient::call_packed(const std::string& operation, const Json& params,
                                              const std::string& member) {
    // The listings served here go through call; the others straight on.
    const std::string name = folded(operation);
    if (name == "describesubnets" || name == "describenatgateways") {
        return ServiceClient::call_packed(operation, params, member);
    }
    return wrapped_->call_packed(operation, params, member);
}

std::unique_ptr<Waiter> ListingReuseClient::get_waiter(const std::string& name) {
    return wrapped_->get_waiter(name);
}

std::string ListingReuseClient::region() const {
    return wrapped_->region();
}

bool ListingReuseClient::isListing(const std::string& operation, const Json& params) {
    static const std::map<std::string, std::set<std::string>> kFilters = {
        {"describesubnets", {"vpc-id"}},
        {"describenatgateways", {"vpc-id", "state", "subnet-id"}},
    };
    const auto allowed = kFilters.find(folded(operation));
    // Filters only: ids, pages or anything else make it another request.
    if (allowed == kFilters.end() || !params.is_object() || params.size() != 1) {
        return false;
    }
    const auto only = params.begin();
    const std::string& key = only.key();
    const Json& filters = only.value();
    if ((key != "Filters" && key != "Filter") || !filters.is_array() || filters.empty()) {
        return false;
    }
    for (const Json& filter : filters) {
        const auto name = get(filter, "Name");
        if (!name || !name->is_string() || !allowed->second.contains(name->get<std::string>())) {
            return false;
        }
    }
    return true;
}

}  // namespace gatewarden::aws
