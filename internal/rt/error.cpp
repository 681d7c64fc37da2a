/*
 * Builds immutable chains of error nodes and searches them. An Error is a shared pointer to a
 * node, null for "no error", so copies share the node and identity is pointer equality. Wrapping
 * and joining create a new node that holds the previous error as its cause. Operating-system
 * errors carry their errno as a typed detail at the end of such a chain, which is how Is and
 * ErrnoOf still find it after several wraps.
 */
#include "internal/rt/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace brelmoth::rt {

// The detail pointer is type-erased; detail_type records the one type it may be cast back to and
// is null when there is no detail.
struct Error::Rep {
  std::string message;
  Error cause;
  std::shared_ptr<const void> detail;
  const std::type_info* detail_type = nullptr;
};

Error::Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message)})) {}

Error Error::make(std::string message, Error cause, std::shared_ptr<const void> detail,
                  const std::type_info* detail_type) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(
      Rep{std::move(message), std::move(cause), std::move(detail), detail_type});
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  return make(std::move(message), std::move(cause), nullptr, nullptr);
}

const void* Error::detail(const std::type_info& type) const {
  // DetailOf casts the result without checking, so this type comparison is what makes that cast
  // valid.
  if (rep_ && rep_->detail_type && *rep_->detail_type == type) return rep_->detail.get();
  return nullptr;
}

const std::string& Error::Message() const {
  // The function returns a reference, so the empty text needs static lifetime.
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.Message().size());
  text.append(context).append(": ").append(cause.Message());
  return Error::WithCause(std::move(text), std::move(cause));
}

Error Join(std::span<const Error> errs) {
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (const Error& err : errs) {
    if (!text.empty()) text.push_back('\n');
    text += err.Message();
  }
  // Only the first error stays reachable through the chain; the others survive as text alone.
  return Error::WithCause(std::move(text), errs.front());
}

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrPermission("permission denied");

namespace {

const Error* sentinelFor(int code) {
  switch (code) {
    case ENOENT:
      return &ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return &ErrExist;
    case EACCES:
    case EPERM:
      return &ErrPermission;
    default:
      return nullptr;
  }
}

}  // namespace

bool Is(const Error& err, const Error& target) {
  // The loop stops before an empty error, so it could never match an empty target.
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
    // OsError creates a fresh node, so it never shares identity with a sentinel. A link with
    // EACCES matches ErrPermission through its code instead.
    if (const Errno* os = e.DetailOf<Errno>()) {
      const Error* sentinel = sentinelFor(os->code);
      if (sentinel && sentinel->SameAs(target)) return true;
    }
  }
  return false;
}

Error OsError(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // std::tolower is undefined for negative values, which a plain char may hold.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::WithDetail(std::move(text), Errno{code});
}

Error PathError(std::string_view op, std::string_view path, int code) {
  return Wrap(OsError(code), fmt::format("{} {}", op, path));
}

int ErrnoOf(const Error& err) {
  const Errno* os = As<Errno>(err);
  return os ? os->code : 0;
}

}  // namespace brelmoth::rt
