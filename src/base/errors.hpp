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
#include <string_view>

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

  protected:
    // A KeyError with its own text.
    KeyError(const std::string& key, const std::string& text, std::source_location where);

  private:
    std::string key_;
};

// A member that a reply or a document must hold and lacks. A KeyError, as
// the read of the member gives, whose text names where it was looked for and
// the member: "The AssumeRole reply has no member 'Credentials'".
class MissingMember : public KeyError {
  public:
    // `whose`: "The AssumeRole reply", "The instance identity document".
    MissingMember(const std::string& key, const std::string& whose,
                  std::source_location where = std::source_location::current());
};

// Ends the process with `status`. Deliberately not a std::exception: handlers
// that catch "any error" catch `const std::exception&` and let it pass; `main`
// catches it, flushes the log handlers and returns the status.
struct SystemExit {
    int status = 0;
};

// Text of the report `main` writes for an error that nobody caught: the kind,
// the text and the place where it was thrown, its file named within the
// source tree ("src/lib/aws_auth.cpp"), not where the build machine held it.
std::string describe_uncaught(const std::exception& error);

// A source file name as a compiler gave it, relative to the source tree when
// it lies in it; other names unchanged.
std::string source_path(std::string_view file);

// The kind's name of any exception: Error::type_name() for ours, a readable
// name for the standard ones.
std::string exception_type_name(const std::exception& error);

// Prints the stand-in for a traceback of `error` on standard error, as the
// modules do where they "print the stack trace" and carry on.
void print_exception(const std::exception& error);

}  // namespace gatewarden
