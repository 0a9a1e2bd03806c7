#include "aws/model.hpp"

#include <cctype>
#include <memory>
#include <mutex>

#include "base/errors.hpp"

namespace gatewarden::aws {

std::string snake_case(std::string_view api_name) {
    std::string out;
    for (std::size_t i = 0; i < api_name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(api_name[i]);
        if (std::isupper(c)) {
            const bool after_lower =
                i > 0 && !std::isupper(static_cast<unsigned char>(api_name[i - 1]));
            const bool ends_acronym = i > 0 &&
                                      std::isupper(static_cast<unsigned char>(api_name[i - 1])) &&
                                      i + 1 < api_name.size() &&
                                      std::islower(static_cast<unsigned char>(api_name[i + 1]));
            if (after_lower || ends_acronym) {
                out += '_';
            }
            out += static_cast<char>(std::tolower(c));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

const ServiceModel& ServiceModel::get(std::string_view service) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<ServiceModel>, std::less<>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(service); it != cache.end()) {
        return *it->second;
    }
    const std::string_view text = models::embedded(service);
    if (text.empty()) {
        throw ValueError("Unknown service: '" + std::string(service) + "'");
    }
    auto model = std::make_unique<ServiceModel>(Json::parse(text));
    return *cache.emplace(std::string(service), std::move(model)).first->second;
}

ServiceModel::ServiceModel(Json model) : model_(std::move(model)) {
    for (const auto& [name, op] : at(model_, "operations").items()) {
        snake_to_api_[snake_case(name)] = name;
    }
    if (const auto waiters = gatewarden::get(model_, "waiters")) {
        for (const auto& [name, waiter] : waiters->items()) {
            snake_to_api_[snake_case(name)] = name;
        }
    }
}

std::string ServiceModel::protocol() const {
    return at(metadata(), "protocol").get<std::string>();
}
std::string ServiceModel::service_id() const {
    return at(metadata(), "serviceId").get<std::string>();
}
std::string ServiceModel::endpoint_prefix() const {
    return at(metadata(), "endpointPrefix").get<std::string>();
}
std::string ServiceModel::signing_name() const {
    return get_or(metadata(), "signingName", endpoint_prefix()).get<std::string>();
}
std::string ServiceModel::api_version() const {
    return at(metadata(), "apiVersion").get<std::string>();
}

std::string ServiceModel::api_name(const std::string& name) const {
    if (auto it = snake_to_api_.find(name); it != snake_to_api_.end()) {
        return it->second;
    }
    return name;
}

bool ServiceModel::has_operation(const std::string& name) const {
    return has_key(at(model_, "operations"), api_name(name));
}

const Json& ServiceModel::operation(const std::string& name) const {
    const Json& operations = at(model_, "operations");
    const std::string api = api_name(name);
    if (!has_key(operations, api)) {
        throw AttributeError("'" + service_id() + "' object has no attribute '" + name + "'");
    }
    return at(operations, api);
}

const Json& ServiceModel::shape(const std::string& name) const {
    return at(at(model_, "shapes"), name);
}

const Json& ServiceModel::waiter(const std::string& name) const {
    const Json waiters = get_or(model_, "waiters", Json::object());
    const std::string api = api_name(name);
    if (!has_key(waiters, api)) {
        throw ValueError("Waiter does not exist: " + name);
    }
    return at(at(model_, "waiters"), api);
}

}  // namespace gatewarden::aws
