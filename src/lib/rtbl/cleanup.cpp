// The clean-up of NAT gateway routes: every route to the NAT gateways but the
// IPv4 default route is deleted, with the command and its memento.
#include <string>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "core/Globals.hpp"
#include "lib/rtbl.hpp"
#include "lib/rtbl/internal.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::rtbl {

using namespace detail;

std::size_t retainQuadZeroNgwRoutesInRtbs(aws::ServiceClient& ec2_client, const std::string& vpc,
                                          const Json& ngw_ids) {
    std::size_t kept = 0;
    log().info("- Remove non-quad zero Ngw route from tables");
    const auto reply = vpc_tables(ec2_client, vpc);
    const IdList ngws(ngw_ids);
    std::string line;  // room for the pass's many lines
    std::string spares[3];
    for (const PackedJson& packed : reply->listed_items()) {
        const PackedJson::View table = packed.view();
        for (const PackedJson::View route : table.at("Routes")) {
            const auto target = route.find("NatGatewayId");
            if (!target || !ngws.contains(*target)) {
                continue;
            }
            // Every destination kind goes (an IPv6 block, a prefix list), each
            // by its own member: the snapshot taken before puts them back.
            // Only the IPv4 default route stays, for the spoke gateways to
            // take over.
            const auto quad_zero = route.find("DestinationCidrBlock");
            if (quad_zero && quad_zero->is_string() && quad_zero->text() == "0.0.0.0/0") {
                continue;
            }
            const PackedJson::View rt_id = table.at("RouteTableId");
            log().info(route_line(line, "  delete route ", destination_view(route, spares[0]),
                                  text_view(*target, spares[1]), text_view(rt_id, spares[2])));
            if (Globals::dry_run) {
                continue;
            }
            try {
                ec2_client.call("delete_route", route_key(route.unpack(), rt_id.unpack()));
            } catch (const std::exception& error) {
                log().warning(std::string("  **Alert** ") + error.what());
                kept += route_is_missing(error) ? 0 : 1;
            }
        }
    }
    return kept;
}

RouteTblCleanupMemento::RouteTblCleanupMemento(std::string vpc, Json ids)
    : ngw_ids(std::move(ids)), vpc_id(std::move(vpc)) {}

std::shared_ptr<RouteTblCleanupMemento> RouteTblCleanupMemento::fromDict(const Json& fields) {
    return std::make_shared<RouteTblCleanupMemento>(id_text(at(fields, "vpc_id"), "vpc_id"),
                                                    at(fields, "ngw_ids"));
}

Json RouteTblCleanupMemento::toDict() const {
    return Json{{"ngw_ids", ngw_ids}, {"vpc_id", vpc_id}};
}

GATEWARDEN_REGISTER_MEMENTO(RouteTblCleanupMemento);

RouteTblCleanupCmd::RouteTblCleanupCmd(std::shared_ptr<aws::ServiceClient> client, std::string vpc,
                                       Json ids) {
    utillib::Common::logOperation("RouteTblCleanupCmd");
    ec2_client = std::move(client);
    vpc_id = std::move(vpc);
    ngw_ids = std::move(ids);
}

std::shared_ptr<commands::Memento> RouteTblCleanupCmd::_saveMemento() {
    return std::make_shared<RouteTblCleanupMemento>(vpc_id, ngw_ids);
}

std::shared_ptr<commands::Memento> RouteTblCleanupCmd::execute() {
    const std::size_t kept = retainQuadZeroNgwRoutesInRtbs(*ec2_client, vpc_id, ngw_ids);
    if (kept > 0) {
        log().error("  **Error** " + std::to_string(kept) +
                    " route(s) to the NAT gateways not deleted: the next run deletes them");
        return nullptr;
    }
    return _saveMemento();
}

}  // namespace gatewarden::lib::rtbl
