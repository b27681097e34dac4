#pragma once
// Errors are values. An Error is either empty ("no error") or carries a
// message and, optionally, the cause it wraps. The message of a wrapping
// error already contains the cause's text (as "...: cause"), and the cause
// stays reachable through Cause()/Is() for callers that test the chain.
// It sits at the bottom of the tree so that every layer, the OS basics below
// util included, reports failures the same way.
#include <cassert>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace dovrelinth::base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A plain error with the given text.
  static Error New(std::string message) { return Error(std::move(message), nullptr, {}, {}); }
  // A plain error tagged with a kind, which Is() can look for along the chain.
  static Error Kind(std::string kind, std::string message) {
    return Error(std::move(message), nullptr, {}, std::move(kind));
  }
  // An error carrying a system error code (e.g. from a socket call).
  static Error FromCode(std::error_code code, std::string message = {}) {
    if (message.empty()) message = code.message();
    return Error(std::move(message), nullptr, code, {});
  }
  // Wraps cause: the text is `prefix + ": " + cause.Message()`.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    assert(cause);
    return Error(std::string(prefix) + ": " + cause.Message(), std::make_shared<Error>(cause), {},
                 {});
  }
  // Wraps cause with a text that already includes the cause's text wherever
  // the format put it.
  static Error WrapText(std::string full_text, const Error& cause) {
    return Error(std::move(full_text), cause ? std::make_shared<Error>(cause) : nullptr, {}, {});
  }

  explicit operator bool() const { return present_; }
  bool ok() const { return !present_; }

  const std::string& Message() const { return message_; }
  const std::string& What() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  const std::string& KindName() const { return kind_; }
  std::error_code Code() const { return code_; }

  // True when this error or any error it wraps has the given kind.
  bool Is(std::string_view kind) const {
    for (const Error* e = this; e && *e; e = e->Cause())
      if (!e->kind_.empty() && e->kind_ == kind) return true;
    return false;
  }
  // True when this error or any error it wraps carries the given code.
  bool HasCode(std::error_code code) const {
    for (const Error* e = this; e && *e; e = e->Cause())
      if (e->code_ == code) return true;
    return false;
  }
  // The innermost error of the chain.
  const Error& Root() const {
    const Error* e = this;
    while (e->Cause() && *e->Cause()) e = e->Cause();
    return *e;
  }

  // Adds a kind to an existing error (keeps text and chain).
  Error WithKind(std::string kind) const {
    Error e = *this;
    e.kind_ = std::move(kind);
    return e;
  }

 private:
  Error(std::string message, std::shared_ptr<const Error> cause, std::error_code code,
        std::string kind)
      : present_(true),
        message_(std::move(message)),
        cause_(std::move(cause)),
        code_(code),
        kind_(std::move(kind)) {}

  bool present_ = false;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
  std::string kind_;
};

// Formats a new error with fmt syntax.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a prefix with fmt syntax and wraps cause after ": ".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    assert(std::get<1>(v_));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e ? e.Message() : std::string("<nil>"));
}

}  // namespace dovrelinth::base

template <>
struct fmt::formatter<dovrelinth::base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const dovrelinth::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(
        e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
