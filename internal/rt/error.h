// Errors as values.
//
// Error is a cheap, immutable, thread-safe handle to a failure: a message, an optional cause and
// an optional typed detail record. A default-constructed Error means "no error", so functions
// that return nothing else return Error alone; functions that return a value return Result<T>.
//
// Wrapping puts what the caller was doing in front of the cause's text and keeps the cause in
// the chain: Is() tests identity along that chain, As<T>() finds the first detail of type T.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

namespace brelmoth::rt {

class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new error with this text and no cause. Distinct calls give distinct identities.
  explicit Error(std::string message);

  // A new error whose text is `message` (already containing the cause's text where wanted),
  // with `cause` kept as the next link of the chain.
  static Error WithCause(std::string message, Error cause);

  // A new error carrying a typed detail record that callers find with As<T>().
  template <typename T>
  static Error WithDetail(std::string message, T detail, Error cause = {});

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole text; empty for "no error".
  const std::string& Message() const;
  // The next link of the chain; "no error" at its end.
  Error Cause() const;
  // Identity: true when both handles come from the same construction.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // The detail of this link (not of the chain) when it has type T.
  template <typename T>
  const T* DetailOf() const;

 private:
  struct Rep;
  static Error make(std::string message, Error cause, std::shared_ptr<const void> detail,
                    const std::type_info* detail_type);
  const void* detail(const std::type_info& type) const;

  std::shared_ptr<const Rep> rep_;
};

template <typename T>
Error Error::WithDetail(std::string message, T detail, Error cause) {
  return make(std::move(message), std::move(cause), std::make_shared<const T>(std::move(detail)),
              &typeid(T));
}

template <typename T>
const T* Error::DetailOf() const {
  return static_cast<const T*>(detail(typeid(T)));
}

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// fmt-formatted new error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "context: cause", keeping cause in the chain. Wrapping "no error" gives "no error".
Error Wrap(Error cause, std::string_view context);

template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  if (!cause) return cause;
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// The errors' texts, one per line, as one error whose chain goes on with the first of them;
// "no error" when there are none, the error itself when there is one.
Error Join(std::span<const Error> errs);

// True when `target` occurs in err's chain. Operating-system errors also match the sentinels
// ErrNotExist, ErrExist and ErrPermission by their errno.
bool Is(const Error& err, const Error& target);

// The first detail of type T along the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const T* d = e.DetailOf<T>()) return d;
  }
  return nullptr;
}

// Detail record of an operating-system error.
struct Errno {
  int code = 0;
};

extern const Error ErrNotExist;    // "file does not exist"
extern const Error ErrExist;       // "file already exists"
extern const Error ErrPermission;  // "permission denied"

// The lower-case system text of errno `code` ("no such file or directory"), with an Errno detail.
Error OsError(int code);
// "op path: <system text>", e.g. PathError("open", "x", ENOENT) -> "open x: no such file or
// directory"; the OsError is the cause.
Error PathError(std::string_view op, std::string_view path, int code);
// The errno of the first Errno detail along the chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace brelmoth::rt

template <>
struct fmt::formatter<brelmoth::rt::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const brelmoth::rt::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
