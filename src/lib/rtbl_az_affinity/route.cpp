#include "lib/rtbl_az_affinity/route.hpp"

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

namespace {

// A key that is present decides, whatever it holds.
const Json& destinationOf(const Json& route) {
    for (const char* key : {"DestinationPrefixListId", "DestinationIpv6CidrBlock"}) {
        if (has_key(route, key)) {
            return at(route, key);
        }
    }
    return at(route, "DestinationCidrBlock");
}

}  // namespace

const char* targetParameter(const std::string& target, std::span<const TargetRule> rules) {
    for (const auto& rule : rules) {
        if (target.rfind(rule.prefix, 0) == 0) {
            return rule.parameter;
        }
    }
    return nullptr;
}

Route::Route(const Json& route, std::string nhop)
    : target(std::move(nhop)),
      origin(at(route, "Origin")),
      dest(destinationOf(route)),
      state(at(route, "State")) {}

Json Route::toDict() const {
    Json out = Json::object();
    out["destination"] = dest;
    out["target"] = target;
    return out;
}

void Route::toHcl(const LineSink& outfile, int ident) const {
    if (!id) {
        throw AttributeError("'Route' object has no attribute 'id'");
    }
    const std::string pad(static_cast<std::size_t>(std::max(ident, 0)), ' ');
    outfile(pad + *id + " = {\n");
    outfile(pad + "  destination = \"" + py_str(dest) + "\"\n");
    outfile(pad + "  target = \"" + target + "\"\n");
    outfile(pad + "}\n");
}

}  // namespace gatewarden::lib::rtbl_az_affinity
