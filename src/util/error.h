// Error values used across Quirevo: Result<T> carries a value or an Error, Status carries nothing
// or an Error. An error has a kind, for callers that act on what went wrong (a missing file is
// not an unreadable one), and a message for people; wrapping puts "phrase: " in front of the
// message and keeps the rest. Results cannot be dropped unread: the build fails on an ignored
// one. All types are values and safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quirevo {

enum class ErrorKind {
  kInternal,      // a failure of this program or one not classified further
  kNotFound,      // a file, conversation or record that does not exist
  kPermission,    // the system refused access
  kInvalidInput,  // a request, document or reply that breaks its format
  kIO,            // reading or writing failed
  kUpstream,      // the model server failed or refused
  kUnavailable,   // the other side could not be reached at all (no connection)
  kTimeout,       // a wait ran past its limit
  kCancelled,     // nobody waits for the result any more
};

struct Error {
  std::string message;
  // The HTTP status an API answer about this failure carries (0: an internal failure, 500), and
  // the Retry-After value a refusing upstream gave. Wrapping keeps both.
  int status = 0;
  std::string retry_after;
  ErrorKind kind = ErrorKind::kInternal;
};

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

// Builds an error from a message.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kInternal) {
  return std::unexpected(Error{std::move(message), 0, "", kind});
}

// Builds an error from a format string.
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}
template <typename... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...), 0, "", kind});
}

// The system's text for an errno value ("No such file or directory"); safe on any thread,
// unlike strerror.
inline std::string ErrnoText(int err) { return std::generic_category().message(err); }

// The kind of failure an errno value reports.
inline ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::kNotFound;
    case EACCES:
    case EPERM: return ErrorKind::kPermission;
    case ETIMEDOUT: return ErrorKind::kTimeout;
    default: return ErrorKind::kIO;
  }
}

// "what: <the system's text>" as an error of the errno's kind.
inline std::unexpected<Error> FailErrno(std::string_view what, int err) {
  return std::unexpected(Error{std::string(what) + ": " + ErrnoText(err), 0, "", KindOfErrno(err)});
}

// Returns "phrase: cause" as an error, the way every layer adds its context.
inline std::unexpected<Error> Wrap(std::string_view phrase, const Error& cause) {
  return std::unexpected(Error{std::string(phrase) + ": " + cause.message, cause.status,
                               cause.retry_after, cause.kind});
}

inline Status Ok() { return {}; }

namespace internal {
template <typename T>
T TakeValue(Result<T>&& result) {
  return std::move(*result);
}
inline void TakeValue(Status&&) {}
}  // namespace internal

}  // namespace quirevo

// Evaluates a Result or Status expression: on failure the enclosing function returns its error,
// else the expression yields the value (`auto text = QUIREVO_TRY(ReadWholeFile(path));`) or
// nothing. A statement expression, which GCC and Clang both support.
#define QUIREVO_TRY(expr)                                                       \
  ({                                                                            \
    auto quirevo_try_ = (expr);                                                 \
    if (!quirevo_try_) return std::unexpected(std::move(quirevo_try_).error()); \
    ::quirevo::internal::TakeValue(std::move(quirevo_try_));                    \
  })
