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

// The listed record of the gateway `gw_name` (list_vpcs_summary). The
// controller serves the listing on its v2 API only: the URL of the v1 API
// (the classic road's) is taken to its v2 form.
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
// Whether a listed gateway record names a VPC other than the run's `vpc`
// (nothing: not known, none is other): that gateway is never changed.
bool namesOtherVpc(const Json& record, const std::optional<std::string>& vpc);
// The VPC a listed gateway record names, as its log lines show it.
std::string vpcOf(const Json& record);
// Whether the controller records the gateway `name` in a VPC other than
// `vpc` (never when `vpc` is not given): an ERROR line then says so and that
// it is `left` (what is not done to it), as nothing of another VPC's gateway
// is changed.
bool otherVpcsGateway(const std::string& CID, const std::string& controller_api_url,
                      const std::string& name, const OptText& vpc, const std::string& left);

// The spoke_info of the gateway of the spoke whose listed record is
// `primary_record` that a step places in `subnet_cidr`: for the primary's step
// the primary itself; for an HA step one of its HA gateways there, never the
// primary, and on `eip` when the step has one. Nothing when none sits there.
std::optional<Json> placedGateway(const Json& primary_record, const std::string& subnet_cidr,
                                  const OptText& eip, bool primary);

// getSubnetWithSpokeGw with, in each entry, also the `vpc_id` of the
// controller's record of the gateway (when it names one).
Json gatewaySubnets(const std::string& CID, const std::string& controller_api_url,
                    const std::vector<std::string>& gw_names);

// Record `index` of the list; IndexError when there is none.
const ngw::NgwInfo& recordAt(const ngw::NgwInfos& records, std::size_t index);
// The size for a record: the configured one, else the record's gw_sizing.
std::string sizeFor(const OptText& spoke_gw_size, const ngw::NgwInfo& record);

}  // namespace gatewarden::lib::spoke::detail
