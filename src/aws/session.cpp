/*
 * Pairs loaded settings with a credentials provider and passes both to each client it makes. The
 * constructors differ in where the credentials come from; fixed ones are wrapped in a provider
 * first.
 */
#include "aws/session.hpp"

#include "aws/s3.hpp"
#include "aws/service_client.hpp"

namespace gatewarden::aws {

// settings_ is declared before credentials_ and so is loaded by the time default_credentials reads
// it; swapping the members would break this.
Session::Session() : settings_(Settings::load()), credentials_(default_credentials(settings_)) {}

Session::Session(const std::string& profile)
    : settings_(Settings::load(profile)), credentials_(default_credentials(settings_, false)) {}

Session::Session(Credentials credentials, const std::string& region)
    : Session(static_credentials(std::move(credentials)), region) {}

Session::Session(std::shared_ptr<CredentialsProvider> provider, const std::string& region)
    : settings_(Settings::load()), credentials_(std::move(provider)) {
    if (!region.empty()) {
        settings_.region = region;
    }
}

std::shared_ptr<ServiceClient> Session::client(const std::string& service,
                                               const std::string& region) const {
    return std::make_shared<Client>(service, settings_, credentials_, region);
}

std::shared_ptr<S3Client> Session::s3_client(const std::string& region) const {
    return std::make_shared<S3RestClient>(settings_, credentials_, region);
}

}  // namespace gatewarden::aws
