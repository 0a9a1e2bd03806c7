/*
 * Flattens a sectioned run configuration into one mapping and derives the backup folder from it.
 * The constructor checks the mode id, merges the sections, then validates and builds the layout,
 * and only after that looks for links and fills the default account name. A failing step throws,
 * so no half-built object remains. Lookups by name read the merged mapping, except backup_layout,
 * which is served from a stored mapping.
 */
#include "core/ConfigShaper.hpp"

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "core/validation.hpp"

namespace gatewarden::core {

namespace {

// Text of a value that names a folder, an account or a bucket. A null (or a
// list or mapping) would become a folder called "None" or the like, so it is
// refused, naming the key.
std::string layoutText(const Json& value, const std::string& key) {
    if (value.is_string() || value.is_number_integer() || value.is_number_unsigned()) {
        return config_text(value);
    }
    throw TypeError("backup layout value " + py_repr_text(key) +
                    " must be a text or an integer, not " + py_type_name(value));
}

BackupLayout buildLayout(const Json& merged) {
    const std::string base_path = layoutText(at(merged, "backup_folder"), "backup_folder");
    const std::string backup_dir = layoutText(at(merged, "ngw_backup_dir"), "ngw_backup_dir");
    // The merge keeps the sections beside their flattened keys, so vpc can still be read here;
    // vpc_id comes from the top level, where a later section may have replaced it.
    const std::string account_id =
        layoutText(at(at(merged, "vpc"), "aws_account_id"), "aws_account_id");
    const std::string vpc_id = layoutText(at(merged, "vpc_id"), "vpc_id");
    const std::string bucket_name = layoutText(at(merged, "s3_bucket"), "s3_bucket");
    validation::checkFolderPath("backup_folder", base_path, true);
    validation::checkFolderPath("ngw_backup_dir", backup_dir, false);
    validation::checkAccountId("aws_account_id", account_id);
    validation::checkVpcId("vpc_id", vpc_id);
    // Parts ngw, 123456789012 and vpc-0a1b give the relative path ngw/123456789012/vpc-0a1b.
    return BackupLayout(base_path, backup_dir + "/" + account_id + "/" + vpc_id, bucket_name);
}

Json checkedMerge(const Json& config) {
    const Json& id = at(config, "id");
    if (!id.is_string() || !Globals::isModeId(id.get<std::string>())) {
        throw Error("Invalid config " + config_text(id) + ", expecting " +
                    Globals::idsText(Globals::ModeIds) + "!");
    }
    Json merged = ConfigShaper::_mergeContext(config, at(config, "vpc"));
    // Each section is read from config, not from the partial result, so a merged key named like a
    // section cannot redirect a later read.
    for (const char* section : {"controller", "backup", "test"}) {
        merged = ConfigShaper::_mergeContext(merged, at(config, section));
    }
    return merged;
}

}  // namespace

// Members initialise in declaration order: attributes_ must stay declared before backup_layout_,
// which is built from it.
ConfigShaper::ConfigShaper(const Json& config)
    : attributes_(checkedMerge(config)), backup_layout_(buildLayout(attributes_)) {
    // Every action shapes its configuration first: a linked VPC folder is
    // refused before anything is written into it.
    backup_layout_.refuseLinks();
    layout_form_ = backup_layout_.toJson();
    // An input key of this name would otherwise show up in attributes(), while attr() answers with
    // the derived layout.
    attributes_.erase("backup_layout");
    _setDefault(attributes_);
}

const Json& ConfigShaper::attr(const std::string& name) const {
    if (name == "backup_layout") {
        return layout_form_;
    }
    auto it = attributes_.find(name);
    if (it == attributes_.end()) {
        throw AttributeError("'ConfigShaper' object has no attribute " + py_repr_text(name));
    }
    return *it;
}

bool ConfigShaper::has(const std::string& name) const {
    return name == "backup_layout" || attributes_.contains(name);
}

Json ConfigShaper::_mergeContext(const Json& c1, const Json& c2) {
    if (!c1.is_object()) {
        throw TypeError("c1 must be a dict, not " + py_type_name(c1));
    }
    if (!c2.is_object()) {
        throw TypeError("c2 must be a dict, not " + py_type_name(c2));
    }
    Json result = deepCopy(c1);
    // Merging {a: null, b: 3, c: null} into {a: 1, b: 2} gives {a: 1, b: 3, c: null}; a nested
    // mapping is replaced whole.
    for (auto it = c2.begin(); it != c2.end(); ++it) {
        auto present = result.find(it.key());
        if (present == result.end()) {
            result[it.key()] = it.value();
        } else if (!it.value().is_null()) {
            *present = it.value();
        }
    }
    return result;
}

void ConfigShaper::_setDefault(Json& context) {
    // An empty name is kept; a null one with account id 123456789012 becomes aws-123456789012.
    if (at(context, "aws_account_name").is_null()) {
        context["aws_account_name"] = "aws-" + config_text(at(context, "aws_account_id"));
    }
}

}  // namespace gatewarden::core
