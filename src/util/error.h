// Error values used across Quirevo: Result<T> carries a value or an Error, Status carries nothing
// or an Error. An error is born with its kind, which is what callers act on (a missing file is
// not an unreadable one) and what the edge that answers clients turns into its own codes; its
// message is for people. Wrapping puts "phrase: " in front of the message and keeps the rest.
// Results cannot be dropped unread: the build fails on an ignored one. All types are values and
// safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quirevo {

// What went wrong, after the canonical codes of large C++ code bases: the one classification of
// an error. Every layer that makes an error says which it is.
enum class ErrorKind {
  kInternal,            // a failure of this program or one not classified further
  kNotFound,            // a file, conversation or record that does not exist
  kPermission,          // access was refused: by the system, or by the other side for who asks
  kUnauthenticated,     // the other side did not accept the credentials sent
  kInvalidInput,        // a request, document or argument that breaks its format or limits
  kFailedPrecondition,  // this program is not set up for the operation (a bad address)
  kResourceExhausted,   // a quota ran out: a rate limit, the system's watches
  kIO,                  // reading or writing failed
  kUpstream,            // the model server failed, or answered what cannot be read
  kUnavailable,         // the other side could not be reached at all (no connection)
  kTimeout,             // a wait ran past its limit
  kCancelled,           // nobody waits for the result any more
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kInternal;
  // What the model server answered when it refused: its status (0 when the error is not such a
  // refusal) and its Retry-After value. Details to pass on to whoever asked, never what
  // classifies the error. Wrapping keeps both.
  int upstream_status = 0;
  std::string retry_after;
  // Set when the input broke one of this program's limits (size, nesting) rather than its
  // format, so the answer can name the limit.
  bool over_limit = false;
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
  return std::unexpected(Error{std::move(message), kind});
}

// Builds an error from a format string.
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}
template <typename... Args>
std::unexpected<Error> Failf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...), kind});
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
  return std::unexpected(Error{std::string(what) + ": " + ErrnoText(err), KindOfErrno(err)});
}

// The error a std::error_code reports, its system text as the message.
inline std::unexpected<Error> FailErrorCode(const std::error_code& ec) {
  ErrorKind kind =
      ec.category() == std::generic_category() || ec.category() == std::system_category()
          ? KindOfErrno(ec.value())
          : ErrorKind::kIO;
  return std::unexpected(Error{ec.message(), kind});
}

// Returns "phrase: cause" as an error, the way every layer adds its context.
inline std::unexpected<Error> Wrap(std::string_view phrase, const Error& cause) {
  Error wrapped = cause;
  wrapped.message = std::string(phrase) + ": " + cause.message;
  return std::unexpected(std::move(wrapped));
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
