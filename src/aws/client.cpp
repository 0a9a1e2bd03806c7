#include "aws/client.hpp"

#include "aws/run_changes.hpp"

namespace gatewarden::aws {

ClientError::ClientError(std::string code, std::string message, std::string operation,
                         long http_status, std::source_location where)
    : Error("An error occurred (" + code + ") when calling the " + operation +
                " operation: " + message,
            where),
      code_(std::move(code)),
      message_(std::move(message)),
      operation_(std::move(operation)),
      http_status_(http_status) {}

Json ClientError::response() const {
    return Json{{"Error", {{"Code", code_}, {"Message", message_}}},
                {"ResponseMetadata", {{"HTTPStatusCode", http_status_}}}};
}

ServiceClient::~ServiceClient() {
    forget_reads(this);
}

}  // namespace gatewarden::aws
