// The configuration object of one VPC run.
//
// Built from the run configuration mapping, which it never changes: the
// sections vpc, controller, backup and test are merged, in this order and one
// level deep, over the top level (a later section wins; a null never replaces
// a present value; a key new to the result is added even when null). Every
// key of the result is an attribute, reachable by name; the constructor adds
// `backup_layout` and, when `aws_account_name` is null, "aws-" followed by the
// account id.
#pragma once

#include <string>

#include "base/value.hpp"
#include "core/BackupLayout.hpp"

namespace gatewarden::core {

class ConfigShaper {
  public:
    // KeyError for a missing `id`, section or layout key; Error "Invalid
    // config <id>, expecting [...]!" for an id outside Globals::ModeIds;
    // TypeError for a section that is not a mapping; ValueError naming the
    // key and the value for a layout value that would name another folder
    // (see core/validation.hpp).
    explicit ConfigShaper(const Json& config);

    // The merged value of attribute `name`; AttributeError naming it when the
    // merged mapping has no such key. `backup_layout` reads as the layout's
    // mapping form.
    const Json& attr(const std::string& name) const;
    bool has(const std::string& name) const;
    // Every attribute but `backup_layout`, in merge order.
    const Json& attributes() const { return attributes_; }
    const BackupLayout& backup_layout() const { return backup_layout_; }

    // A new mapping: `c1` deep-copied, then each key of `c2` in its order
    // replaces a present value only when not null, and is added when new
    // (null too). TypeError naming c1 or c2 when it is not a mapping.
    static Json _mergeContext(const Json& c1, const Json& c2);
    // Fills a null `aws_account_name` with "aws-" and the text of
    // `aws_account_id`, in place. KeyError when a key is missing.
    static void _setDefault(Json& context);

    bool operator==(const ConfigShaper&) const = default;

  private:
    Json attributes_;
    BackupLayout backup_layout_;
    Json layout_form_;
};

}  // namespace gatewarden::core
