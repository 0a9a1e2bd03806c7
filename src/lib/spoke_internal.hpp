// Helpers shared by the source files of the spoke module; not part of its
// public surface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "lib/ngw.hpp"
#include "lib/spoke.hpp"

namespace gatewarden::lib::spoke::detail {

inline logging::Logger& log() {
    return logger(kLoggerName);
}

// The operation banner of a command.
void logOperation(const std::string& command);

// "https://" + Globals::controller_ip + "/" + version + "/api", read now.
std::string endpoint(std::string_view version);

// Form fields in order; optional ones only when given.
class Form {
  public:
    Form(const std::string& CID, const std::string& action);
    Form& add(const std::string& name, const std::string& value);
    Form& addIf(const std::string& name, const OptText& value);
    const http::Fields& fields() const { return fields_; }

  private:
    http::Fields fields_;
};

// One try of a changing action: a form-encoded POST, the body read as JSON.
Json post(const std::string& url, const Form& form);

// The text form of a reply or a reply value in log lines (secrets masked).
std::string text(const Json& value);
// "  Returned: <return>  Result: <results>".
void logReturned(const Json& reply);

// A value that must be text where it goes into a log line or a form field;
// TypeError naming `what` otherwise.
std::string needText(const Json& value, std::string_view what);
std::string needText(const OptText& value, std::string_view what);

// The listed record of the gateway `gw_name` (list_vpcs_summary).
Json listGateway(const std::string& CID, const std::string& controller_api_url,
                 const OptText& gw_name);
// A text field of a record, or nothing when it is absent or not text.
std::optional<std::string> textField(const Json& record, std::string_view key);
// The first record of a gateway listing when it is the one of `gw_name`.
std::optional<Json> listedRecord(const Json& listing, const std::string& gw_name);
// Whether the controller answers a listing of `name` with no gateway at all:
// a refused removal of it had nothing left to remove.
bool listsNoGateway(const std::string& CID, const std::string& controller_api_url,
                    const std::string& name);
// Whether `reply` refuses a request about the gateway `name` that the
// controller no longer lists at all (logged): a revert stopped after the
// gateway's deletion asks again, and a gateway that is gone has nothing left
// to remove or turn off.
bool refusedAsGone(const Json& reply, const std::string& CID, const std::string& controller_api_url,
                   const std::string& name);
// Whether the controller lists the gateway `name` with no HA gateway (its
// record's "hagw_details_list" empty), or lists no such gateway at all.
bool listsNoHaGateway(const std::string& CID, const std::string& controller_api_url,
                      const std::string& name);
// Whether a listed gateway belongs to the run's VPC `vpc` (nothing: not
// known, any); a record naming no VPC counts only when `created` says this
// step has just made it.
bool inVpc(const Json& record, const std::optional<std::string>& vpc, bool created);

// Record `index` of the list; IndexError when there is none.
const ngw::NgwInfo& recordAt(const ngw::NgwInfos& records, std::size_t index);
// The size for a record: the configured one, else the record's gw_sizing.
std::string sizeFor(const OptText& spoke_gw_size, const ngw::NgwInfo& record);

}  // namespace gatewarden::lib::spoke::detail
