// Error types shared by every module.
//
// The tool's error kinds follow the ones its operators know from its log
// lines: a missing key, a wrong type, a bad value and so on. Every error
// carries the place where it was thrown, which `main` reports for an error
// that nobody caught.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace gatewarden {

class Error : public std::runtime_error {
  public:
    explicit Error(const std::string& message,
                   std::source_location where = std::source_location::current());

    // The kind's name as shown in reports ("KeyError", "ValueError", ...).
    virtual const char* type_name() const noexcept { return "Exception"; }
    const std::source_location& where() const noexcept { return where_; }

  private:
    std::source_location where_;
};

#define GATEWARDEN_ERROR_KIND(Name, Base)                                           \
    class Name : public Base {                                                      \
      public:                                                                       \
        explicit Name(const std::string& message,                                   \
                      std::source_location where = std::source_location::current()) \
            : Base(message, where) {}                                               \
        const char* type_name() const noexcept override { return #Name; }           \
    }

GATEWARDEN_ERROR_KIND(TypeError, Error);
GATEWARDEN_ERROR_KIND(ValueError, Error);
GATEWARDEN_ERROR_KIND(IndexError, Error);
GATEWARDEN_ERROR_KIND(AttributeError, Error);
GATEWARDEN_ERROR_KIND(OSError, Error);
// A controller request or reply that failed.
GATEWARDEN_ERROR_KIND(CorvaneException, Error);
// A step failed in a way that undoes the current group of steps.
GATEWARDEN_ERROR_KIND(CorvaneRollbackException, Error);

// A missing mapping key. Its text is the key in quotes, as operators see it in
// "**Error** 'vpc_id'" lines.
class KeyError : public Error {
  public:
    explicit KeyError(const std::string& key,
                      std::source_location where = std::source_location::current());
    const char* type_name() const noexcept override { return "KeyError"; }
    const std::string& key() const noexcept { return key_; }

  private:
    std::string key_;
};

// Ends the process with `status`. Deliberately not a std::exception: handlers
// that catch "any error" catch `const std::exception&` and let it pass; `main`
// catches it, flushes the log handlers and returns the status.
struct SystemExit {
    int status = 0;
};

// Text of the report `main` writes for an error that nobody caught: the kind,
// the text and the place where it was thrown.
std::string describe_uncaught(const std::exception& error);

// The kind's name of any exception: Error::type_name() for ours, a readable
// name for the standard ones.
std::string exception_type_name(const std::exception& error);

// Prints the stand-in for a traceback of `error` on standard error, as the
// modules do where they "print the stack trace" and carry on.
void print_exception(const std::exception& error);

}  // namespace gatewarden
