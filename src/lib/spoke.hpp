// Spoke gateways on the Corvane controller: the lookups, the deployments of
// classic and HS spoke gateways, SNAT, resizing and deletion, and the step
// commands with the mementos that undo them.
//
// The module-level operations take the session id and the full API URL first
// (only enableSNAT takes the gateway name first). The commands and mementos
// read Globals::CID and Globals::controller_ip when they run, never when they
// are built, so a memento rebuilt in a later process uses the session of that
// process. While Globals::dry_run is set every changing controller action is
// skipped; its step line is still logged and the lookups are still sent.
//
// Changing actions are one form-encoded POST each, CID and action first, sent
// once; the reply body is read as JSON whatever the HTTP status. Only the
// gateway listing (list_gateway_info) goes through the retrying request of the
// controller client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/value.hpp"
#include "commands/command_base.hpp"
#include "commands/memento.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/ngw.hpp"

namespace gatewarden::lib::spoke {

inline constexpr const char* kLoggerName = "gatewarden.lib.spoke";

// A text that may be None.
using OptText = std::optional<std::string>;
// A configuration or record value as an OptText: None gives nothing, a text
// itself; TypeError for anything else.
OptText optText(const Json& value);

// --- gateway names ------------------------------------------------------------

// Whether `name` is an HA gateway of the HS spoke whose primary is `primary`,
// as the controller names them: the primary's name, "-hagw", and optionally
// "-" and a number ("spk1-hagw", "spk1-hagw-2"). "spk10" and "spk1-prod" are
// not.
bool isHaGatewayName(const std::string& primary, const std::string& name);
// The primary itself or one of its HA gateways.
bool isSpokeGatewayName(const std::string& primary, const std::string& name);

// --- lookups -------------------------------------------------------------------

// The spoke_info of the gateway of a listed summary record (the primary, else
// its first HA gateway) whose subnet CIDR is `subnet_cidr`: gw_private_ip,
// gw_name, gw_public_ip, gw_subnet_id, gw_subnet_cidr in this order; or
// {"gw_name": None} when neither sits there. KeyError for a record lacking a
// key it reads.
Json getSpokeInfo(const Json& info, const std::string& subnet_cidr);

// The controller's gateway listing (list_vpcs_summary) through the retrying
// request; the reply is returned unread. gateway_name is sent only when
// `gw_name` is given. CorvaneException when no try gets HTTP status 200.
http::Response list_gateway_info(
    const std::string& api_endpoint_url = "", const std::string& CID = "",
    const std::string& vpc_access_account_name = "", const std::string& acx_gw_only = "no",
    const OptText& gw_name = std::nullopt,
    const std::string& keyword_for_log = corvane_backend::kKeywordForLog);

// {"gw_name", "cidr"} of each named gateway the controller describes
// (get_gateway_info, a GET whose fields travel in a form body), in the order
// of `gw_names`; a refused name is logged at ERROR and left out. Sent in a dry
// run too.
Json getSubnetWithSpokeGw(const std::string& CID, const std::string& controller_api_url,
                          const std::vector<std::string>& gw_names);

// --- resize -----------------------------------------------------------------------

// Sets a gateway's instance size unless the controller reports it already
// (exact text). The size query is sent in a dry run too; nothing else is. A
// refused query or change is logged, not raised; false then (the gateway is
// not known to have that size), true otherwise. With `gone_is_done`, a
// refused query for a gateway the controller no longer lists is no failure
// (an INFO line says so): a gateway that is gone needs no size.
bool changeSpokeSize(const std::string& CID, const std::string& controller_api_url,
                     const std::string& spoke_gw_name, const std::string& spoke_gw_size,
                     bool gone_is_done = false);

// --- classic spoke gateways (v1 API) --------------------------------------------------

// The gateway in the first record's subnet and, with two records or more, its
// HA gateway in the second record's subnet. The size is `spoke_gw_size`, else
// the first record's gw_sizing. CorvaneException when the controller refuses
// a request, and before any request when the controller lists a gateway of
// that name in another VPC; IndexError for an empty record list. What the
// controller already has of it in `vpc` is kept. The lookups go to the v2
// API, where the controller serves them.
void deployClassicSpoke(const std::string& CID, const std::string& controller_api_url,
                        const std::string& account_name, const std::string& spoke_gw_name,
                        const OptText& spoke_gw_size, const std::string& vpc,
                        const std::string& region, const ngw::NgwInfos& ngwInfos);
// Disables HA, then deletes the gateway; refusals are logged and the removal
// goes on (a refusal for what the controller, asked on its v2 API, no
// longer lists is no failure).
void deleteSpoke(const std::string& CID, const std::string& controller_api_url,
                 const std::string& spoke_gw_name);

// --- HS spoke gateways -------------------------------------------------------------------

// Creates the primary gateway and returns the spoke_info of whatever gateway
// of that name the controller then lists in `subnet_cidr`. In a dry run
// nothing is created; a gateway that is not listed gives {"gw_name":
// spoke_gw_name}.
Json deployPrimaryHsSpoke(const std::string& CID, const std::string& controller_api_url,
                          const std::string& account_name, const std::string& spoke_gw_name,
                          const std::string& gw_size, const std::string& vpc,
                          const std::string& region, const std::string& subnet_cidr,
                          const OptText& eip = std::nullopt, const OptText& tag = std::nullopt);

// Creates one HA gateway of the primary `spoke_gw_name` and returns the
// spoke_info of the new gateway in `subnet_cidr`. After a refusal, an HA
// gateway of the spoke already there (on `eip`, when given) counts, never the
// primary, and only while the primary's record puts it in `vpc` (when
// given). In a dry run nothing is sent and the result is {"gw_name":
// ha_gw_name}. The reply line is logged after every reply.
Json deployHaHsSpoke(const std::string& CID, const std::string& controller_api_url,
                     const std::string& spoke_gw_name, const std::string& gw_size,
                     const std::string& subnet_cidr, const OptText& eip = std::nullopt,
                     const OptText& ha_gw_name = std::nullopt, const OptText& tag = std::nullopt,
                     const OptText& vpc = std::nullopt);

// Deploys the primary in the first record's subnet and HA gateways in the
// subnets of records 1 to num_of_spoke - 1, skipping every subnet that holds a
// gateway of the spoke in `vpc` already (by the controller's record of it,
// never by CIDR alone). The size is `spoke_gw_size`, else each record's
// gw_sizing. CorvaneException when the controller refuses the listing, and,
// before anything is deployed, when the spoke's name is another VPC's
// gateway; refused creations are logged and skipped.
void deployHsSpoke(const std::string& CID, const std::string& controller_api_url,
                   const std::string& account_name, const std::string& spoke_gw_name,
                   const OptText& spoke_gw_size, const std::string& vpc, const std::string& region,
                   const ngw::NgwInfos& ngwInfos, std::int64_t num_of_spoke);

// Deletes one gateway by name; a refusal is logged, not raised. Sends nothing
// in a dry run.
void deleteHsSpoke(const std::string& CID, const std::string& controller_api_url,
                   const std::string& spoke_gw_name);

// Deletes the spoke's HA gateways in the controller's order, then the
// primary. CorvaneException, before any deletion, when the listing is
// refused. The listing is sent in a dry run too.
void deleteAllHsSpokes(const std::string& CID, const std::string& controller_api_url,
                       const std::string& spoke_gw_name);

// --- SNAT ------------------------------------------------------------------------------------

// Single-IP SNAT on. Note the order: name, URL, session id. A refusal is
// logged, unless the controller then describes the gateway with SNAT on
// already (an INFO line says so); false then (SNAT is not known to be on),
// true otherwise.
bool enableSNAT(const std::string& spoke_gw_name, const std::string& controller_api_url,
                const std::string& CID);
// SNAT off; a refusal is logged, unless the controller then describes the
// gateway with SNAT off already, or lists no such gateway (an INFO line says
// so). False after a refusal that is logged, true otherwise.
bool disable_snat(const std::string& CID, const std::string& controller_api_url,
                  const std::string& spoke_gw_name);

// --- commands and mementos ------------------------------------------------------------------

// Undoes the creation of one HS spoke gateway by deleting it again.
class HsSpokeCreateMemento : public commands::Memento {
  public:
    // Holds the record itself: changes to it show in toDict().
    explicit HsSpokeCreateMemento(std::shared_ptr<Json> spoke_info);
    static std::shared_ptr<HsSpokeCreateMemento> fromDict(const Json& fields);

    std::string className() const override { return "HsSpokeCreateMemento"; }
    Json toDict() const override;
    // Deletes the recorded gateway. A record without a gateway name (what a
    // dry run may record) deletes nothing: one alert line. Not undone after a
    // deletion the controller refused while it still lists the gateway.
    Json restore() override;
    const std::shared_ptr<Json>& getSpokeInfo() const { return spoke_info_; }

  private:
    std::shared_ptr<Json> spoke_info_;
};

// Undoes a creation asked of the controller whose outcome the run did not see
// (it was stopped while the controller worked): the gateway the step would
// have placed, if it stands. HsSpokeCmd::create records it just before its
// request, in place of the memento it returns once the gateway is known.
class HsSpokeCreateRequestMemento : public commands::Memento {
  public:
    // `spoke_gw_name`: the spoke's primary; `primary`: the request was for the
    // primary itself, else for an HA gateway of it in `subnet_cidr` (on
    // `eip`, when given), whose name the controller chooses.
    HsSpokeCreateRequestMemento(std::string spoke_gw_name, std::string subnet_cidr, OptText eip,
                                OptText vpc_id, bool primary);
    static std::shared_ptr<HsSpokeCreateRequestMemento> fromDict(const Json& fields);

    std::string className() const override { return "HsSpokeCreateRequestMemento"; }
    Json toDict() const override;
    // Deletes the gateway the request made when the controller lists it
    // where the step placed it and in the run's VPC (the primary by its name,
    // an HA gateway by its primary, subnet and Elastic IP); nothing standing
    // there is undone already. Not undone when the controller does not
    // answer the lookup, or refuses the deletion.
    Json restore() override;

    std::string spoke_gw_name;
    std::string subnet_cidr;
    OptText eip;
    OptText vpc_id;
    bool primary;
};

// One HS spoke gateway of a VPC: the primary, or one HA gateway of it.
class HsSpokeCmd {
  public:
    explicit HsSpokeCmd(OptText account_name = std::nullopt, OptText spoke_gw_name = std::nullopt,
                        OptText spoke_gw_size = std::nullopt, OptText vpc_id = std::nullopt,
                        OptText region = std::nullopt, bool primary = true);

    // Deploys the gateway in `subnet_cidr`; the command's spoke_gw_size, when
    // set, wins over `gw_size`. Outside a dry run CorvaneRollbackException
    // "Spoke gateway <spoke_gw_name> creation failure" when no gateway came
    // up. Just before it asks the controller, it records ahead what undoes
    // the request (HsSpokeCreateRequestMemento), for a step runner's step.
    std::shared_ptr<HsSpokeCreateMemento> create(const std::string& subnet_cidr, const OptText& eip,
                                                 const OptText& gw_size,
                                                 const OptText& ha_gw_name = std::nullopt,
                                                 const OptText& tag = std::nullopt);
    // The command's `delete` (a keyword here): deletes the named gateway, or
    // the command's own when no name is given; with neither, one alert line
    // and no request. A refusal is logged, not raised, unless the controller
    // then lists no gateway of that name: it was deleted already (an INFO
    // line says so). False after such a refusal, true otherwise.
    bool delete_(const OptText& spoke_gw_name = std::nullopt);
    std::shared_ptr<HsSpokeCreateMemento> _saveMememto(std::shared_ptr<Json> spoke_info) const;

    OptText account_name;
    OptText spoke_gw_name;
    OptText spoke_gw_size;
    OptText vpc_id;
    OptText region;
    bool primary;
};

// All HS spoke gateways of a VPC in one step; undo deletes the whole spoke.
class DeployHsSpokeGwCmd : public commands::CommandBase {
  public:
    explicit DeployHsSpokeGwCmd(OptText account_name = std::nullopt,
                                OptText spoke_gw_name = std::nullopt,
                                OptText spoke_gw_size = std::nullopt, OptText vpc_id = std::nullopt,
                                OptText region = std::nullopt,
                                std::optional<ngw::NgwInfos> ngwInfos = std::nullopt,
                                std::optional<std::int64_t> num_of_spoke = std::nullopt);
    // None. ValueError, before any request, when num_of_spoke exceeds the
    // number of records.
    Json execute() override;
    // Deletes the whole spoke; with vpc_id, nothing when the controller
    // records the spoke in another VPC (an ERROR line).
    void undo() override;
    void save_backup() {}

    OptText account_name;
    OptText spoke_gw_name;
    OptText spoke_gw_size;
    OptText vpc_id;
    OptText region;
    std::optional<ngw::NgwInfos> ngwInfos;
    std::optional<std::int64_t> num_of_spoke;
};

// A classic spoke gateway and its HA gateway, through the v1 API.
class DeployClassicSpokeGwCmd : public commands::CommandBase {
  public:
    explicit DeployClassicSpokeGwCmd(OptText account_name = std::nullopt,
                                     OptText spoke_gw_name = std::nullopt,
                                     OptText spoke_gw_size = std::nullopt,
                                     OptText vpc_id = std::nullopt, OptText region = std::nullopt,
                                     std::optional<ngw::NgwInfos> ngwInfos = std::nullopt);
    Json execute() override;  // None
    // Removes the gateway and its HA gateway; with vpc_id, nothing when the
    // controller records it in another VPC (an ERROR line).
    void undo() override;

    OptText account_name;
    OptText spoke_gw_name;
    OptText spoke_gw_size;
    OptText vpc_id;
    OptText region;
    std::optional<ngw::NgwInfos> ngwInfos;
};

// Undoes enabling SNAT by disabling it.
class SnatEnableMemento : public commands::Memento {
  public:
    explicit SnatEnableMemento(std::string spoke_gw_name);
    static std::shared_ptr<SnatEnableMemento> fromDict(const Json& fields);

    std::string className() const override { return "SnatEnableMemento"; }
    Json toDict() const override;
    // Not undone after a refused disable while SNAT is not known to be off.
    Json restore() override;

    std::string spoke_gw_name;
};

class SnatCmd {
  public:
    // With `vpc_id`, disable() leaves SNAT alone on a gateway the controller
    // records in another VPC (an ERROR line).
    explicit SnatCmd(std::string spoke_gw_name, OptText vpc_id = std::nullopt);
    // The memento of SNAT turned on, in a dry run too; nullptr when the
    // controller refused and SNAT is not on: nothing to undo, and a step
    // that is not done (the next run asks again).
    std::shared_ptr<SnatEnableMemento> enable();
    // False when the controller refused and SNAT is not known to be off.
    bool disable();
    std::shared_ptr<SnatEnableMemento> _saveMemento() const;

    std::string spoke_gw_name;
    OptText vpc_id;
};

// Undoes a resize by resizing back.
class ResizeSpokeGatewayMemento : public commands::Memento {
  public:
    ResizeSpokeGatewayMemento(std::string spoke_gw_name, std::string from_gw_size,
                              std::string to_gw_size);
    static std::shared_ptr<ResizeSpokeGatewayMemento> fromDict(const Json& fields);

    std::string className() const override { return "ResizeSpokeGatewayMemento"; }
    Json toDict() const override;
    // Not undone after a resize back the controller refused.
    Json restore() override;

    std::string spoke_gw_name;
    std::string from_gw_size;
    std::string to_gw_size;
};

class ResizeSpokeGatewayCmd {
  public:
    ResizeSpokeGatewayCmd(std::string spoke_gw_name, std::string from_gw_size,
                          std::string to_gw_size);
    // Sets the gateway to to_gw_size; the memento, in a dry run too, or
    // nullptr when the controller refused the size query or the change: a
    // step that is not done (the next run asks again).
    std::shared_ptr<ResizeSpokeGatewayMemento> execute();
    std::shared_ptr<ResizeSpokeGatewayMemento> _saveMemento() const;

    std::string spoke_gw_name;
    std::string from_gw_size;
    std::string to_gw_size;
};

}  // namespace gatewarden::lib::spoke
