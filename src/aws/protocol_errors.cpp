// Error replies of the XML protocols (EC2, query, S3) read into code,
// message and request id, and the reason phrases of HTTP statuses.
#include <pugixml.hpp>

#include <map>

#include "aws/protocol.hpp"
#include "aws/protocol_internal.hpp"

namespace gatewarden::aws {

using namespace protocol_detail;

// Replies that yield no code, whether empty, not XML, an HTML page or an Error element lacking
// one, fall back on the HTTP status, so the code is never empty; the message can be.
ErrorReply parse_error(long status, std::string_view body) {
    ErrorReply reply;
    pugi::xml_document doc;
    // The order matters: the root's name can be read only once the parse has succeeded.
    // load_buffer parses a copy, so the caller's text stays as it was. A well-formed HTML page
    // parses too and is ruled out by its root.
    const bool xml = body.find('<') != std::string_view::npos &&
                     doc.load_buffer(body.data(), body.size()) &&
                     local_name(doc.document_element()) != "html";
    pugi::xml_node error;
    if (xml) {
        const pugi::xml_node root = doc.document_element();
        if (local_name(root) == "Error") {
            error = root;
        }
        // Looks one level down for Error, or two levels down through Errors, and keeps the first
        // match. When the root itself is Error the loop ends in its first round.
        for (pugi::xml_node child : root.children()) {
            if (error) {
                break;
            }
            if (local_name(child) == "Error") {
                error = child;
            } else if (local_name(child) == "Errors") {
                for (pugi::xml_node inner : child.children()) {
                    if (local_name(inner) == "Error") {
                        error = inner;
                        break;
                    }
                }
            }
        }
        // Read from the root even when no Error was found, so a reply of another layout still
        // gives its request id.
        reply.request_id = child_text(root, "RequestId");
        if (reply.request_id.empty()) {
            reply.request_id = child_text(root, "RequestID");
        }
    }
    if (error) {
        reply.code = child_text(error, "Code");
        // A reply without a message reads as the SDKs show it.
        reply.message = child_named(error, "Message") ? child_text(error, "Message") : "Unknown";
    }
    // A message already read is replaced along with the missing code: status 503 with an empty
    // body gives "503" and "Service Unavailable", and so does an Error holding only a Message.
    if (reply.code.empty()) {
        reply.code = std::to_string(status);
        reply.message = reason_phrase(status);
    }
    return reply;
}

std::string reason_phrase(long status) {
    static const std::map<long, std::string> phrases{{301, "Moved Permanently"},
                                                     {302, "Found"},
                                                     {307, "Temporary Redirect"},
                                                     {400, "Bad Request"},
                                                     {401, "Unauthorized"},
                                                     {403, "Forbidden"},
                                                     {404, "Not Found"},
                                                     {405, "Method Not Allowed"},
                                                     {409, "Conflict"},
                                                     {429, "Too Many Requests"},
                                                     {500, "Internal Server Error"},
                                                     {501, "Not Implemented"},
                                                     {502, "Bad Gateway"},
                                                     {503, "Service Unavailable"},
                                                     {504, "Gateway Timeout"}};
    const auto it = phrases.find(status);
    // A status outside the table, such as 418, gives an empty string.
    return it == phrases.end() ? std::string() : it->second;
}

}  // namespace gatewarden::aws
