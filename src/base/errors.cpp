/*
 * Gives errors the names, messages and traceback layout of Python's exceptions. print_exception()
 * writes what describe_uncaught() composes from the type name, the message and, for the tool's own
 * errors, the place recorded when they were made.
 */
#include "base/errors.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/pytext.hpp"

namespace gatewarden {

Error::Error(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {}

// The message is the quoted key, while key_ keeps the plain one.
KeyError::KeyError(const std::string& key, std::source_location where)
    : Error(py_repr_text(key), where), key_(key) {}

KeyError::KeyError(const std::string& key, const std::string& text, std::source_location where)
    : Error(text, where), key_(key) {}

MissingMember::MissingMember(const std::string& key, const std::string& whose,
                             std::source_location where)
    : KeyError(key, whose + " has no member " + py_repr_text(key), where) {}

std::string source_path(std::string_view file) {
    // This file's own name tells where the tree lay when it was compiled.
    static const std::string_view root = [] {
        // If this is compiled as "/w/src/base/errors.cpp", the root is "/w/" and
        // "/w/src/aws/url.cpp" is shown as "src/aws/url.cpp". With a relative path the root is
        // empty and names pass unchanged.
        constexpr std::string_view self = __FILE__;
        constexpr std::string_view inside = "src/base/errors.cpp";
        return self.ends_with(inside) ? self.substr(0, self.size() - inside.size())
                                      : std::string_view();
    }();
    if (!root.empty() && file.starts_with(root)) {
        file.remove_prefix(root.size());
    }
    return std::string(file);
}

std::string exception_type_name(const std::exception& error) {
    // The tool's own errors name themselves; standard ones are matched by dynamic_cast, so classes
    // derived from them get the same name.
    if (const auto* ours = dynamic_cast<const Error*>(&error)) {
        return ours->type_name();
    }
    if (dynamic_cast<const std::out_of_range*>(&error)) {
        return "IndexError";
    }
    if (dynamic_cast<const std::invalid_argument*>(&error)) {
        return "ValueError";
    }
    if (dynamic_cast<const std::bad_alloc*>(&error)) {
        return "MemoryError";
    }
    // Any other kind by its C++ name ("std::length_error"), not the mangled one.
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free. If it fails, the mangled name is
    // returned instead.
    const std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? readable.get() : mangled;
}

std::string describe_uncaught(const std::exception& error) {
    std::string text = "Traceback (most recent call last):\n";
    if (const auto* ours = dynamic_cast<const Error*>(&error)) {
        const auto& where = ours->where();
        text += "  File \"" + source_path(where.file_name()) + "\", line " +
                std::to_string(where.line()) + ", in " + where.function_name() + "\n";
    }
    text += exception_type_name(error);
    const std::string message = error.what();
    if (!message.empty()) {
        text += ": " + message;
    }
    return text;
}

void print_exception(const std::exception& error) {
    // Composed whole and written in one call, then flushed, so that the text is out even if the
    // process ends abruptly afterwards.
    const std::string text = describe_uncaught(error) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace gatewarden
