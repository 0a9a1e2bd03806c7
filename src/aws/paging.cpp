/*
 * Detects operations that answer in pages and joins their replies into one. A caller is expected
 * to take the token out of each reply, pass it to PageTokens::check, ask for the next page with it
 * and join that page to the first. Lists grow from page to page, while the other members keep the
 * first page's values.
 */
#include "aws/paging.hpp"

#include <iterator>

#include "aws/protocol.hpp"

namespace gatewarden::aws {

namespace {

constexpr const char* kToken = "NextToken";

// `part` is "input" or "output"; an operation that lacks it has no token there.
bool has_token_member(const ServiceModel& model, const Json& operation, const char* part) {
    const auto found = operation.find(part);
    if (found == operation.end()) {
        return false;
    }
    const Json& shape = model.shape(at(*found, "shape").get_ref<const std::string&>());
    const auto members = shape.find("members");
    return members != shape.end() && members->contains(kToken);
}

}  // namespace

bool is_paged(const ServiceModel& model, const Json& operation) {
    return has_token_member(model, operation, "input") &&
           has_token_member(model, operation, "output");
}

std::string take_next_token(Json& reply) {
    if (!reply.is_object()) {
        return "";
    }
    const auto found = reply.find(kToken);
    if (found == reply.end()) {
        return "";
    }
    // A null token, or one of another type, reads as empty but is still erased, so the joined
    // reply carries no leftover token.
    std::string token = found->is_string() ? found->get<std::string>() : "";
    reply.erase(found);
    return token;
}

Json next_page_request(const Json& params, const std::string& token) {
    Json request = params.is_object() ? params : Json::object();
    // Overwrites a token that the caller's own parameters held.
    request[kToken] = token;
    return request;
}

void join_page(Json& joined, Json&& page) {
    if (!joined.is_object() || !page.is_object()) {
        return;
    }
    for (auto& [key, value] : page.items()) {
        if (!value.is_array()) {
            continue;
        }
        const auto found = joined.find(key);
        if (found == joined.end()) {
            // The key was just found missing, so put_member appends it, moving the list instead of
            // copying it.
            put_member(joined, key, std::move(value));
        } else if (found->is_array()) {
            for (Json& item : value) {
                found->push_back(std::move(item));
            }
        }
    }
}

void join_page(PackedListing& joined, PackedListing&& page) {
    // The packed items are moved; `page` is spent afterwards.
    joined.items.insert(joined.items.end(), std::make_move_iterator(page.items.begin()),
                        std::make_move_iterator(page.items.end()));
    joined.listed = joined.listed || page.listed;
    join_page(joined.reply, std::move(page.reply));
}

void PageTokens::check(const std::string& token) {
    // insert reports false in second when the token was there already.
    if (!seen_.insert(token).second) {
        throw PaginationError("The same next token was received twice: " + token + " (" +
                              operation_ + ")");
    }
}

}  // namespace gatewarden::aws
