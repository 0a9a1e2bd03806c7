// Replies that come a page at a time. An operation whose request and reply
// both have a "NextToken" member may answer part of its records and a token
// for the rest; the client asks for the following pages with that token
// until a page comes without one, and joins the pages as the SDKs'
// paginators do: every list of the reply holds the records of all pages.
#pragma once

#include <set>
#include <string>

#include "aws/client.hpp"
#include "aws/model.hpp"
#include "base/errors.hpp"
#include "base/value.hpp"

namespace gatewarden::aws {

// A service that answered a page token it had given before: its pages
// would never end.
GATEWARDEN_ERROR_KIND(PaginationError, Error);

// Whether the replies of `operation` (an operation of `model`) come in pages.
bool is_paged(const ServiceModel& model, const Json& operation);

// The reply's next-page token, taken out of it; empty on the last page (no
// token, or an empty or null one).
std::string take_next_token(Json& reply);

// The request of the page after `token`: the first page's members and the
// token.
Json next_page_request(const Json& params, const std::string& token);

// Appends each list of `page` to the list of the same name in `joined` (a
// list `joined` lacks is added); every other member of `joined` stays as the
// first page gave it.
void join_page(Json& joined, Json&& page);
// The same for a reply whose records are packed: the packed records of
// `page` follow those of `joined`.
void join_page(PackedListing& joined, PackedListing&& page);

// The tokens one listing has been given so far.
class PageTokens {
  public:
    explicit PageTokens(std::string operation) : operation_(std::move(operation)) {}
    // PaginationError when `token` came before in this listing.
    void check(const std::string& token);

  private:
    std::string operation_;
    std::set<std::string> seen_;
};

}  // namespace gatewarden::aws
