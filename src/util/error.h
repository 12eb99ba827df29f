// Error values used across Quirevo: Result<T> carries a value or an Error, Status carries nothing
// or an Error. Errors are plain messages; wrapping puts "phrase: " in front of the cause.
// All types are values and safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quirevo {

struct Error {
  std::string message;
  // The HTTP status an API answer about this failure carries (0: an internal failure, 500), and
  // the Retry-After value a refusing upstream gave. Wrapping keeps both.
  int status = 0;
  std::string retry_after;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Builds an error from a message.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// Builds an error from a format string.
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}

// Returns "phrase: cause" as an error, the way every layer adds its context.
inline std::unexpected<Error> Wrap(std::string_view phrase, const Error& cause) {
  return std::unexpected(
      Error{std::string(phrase) + ": " + cause.message, cause.status, cause.retry_after});
}

inline Status Ok() { return {}; }

}  // namespace quirevo
