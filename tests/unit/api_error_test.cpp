#include "model/api_error.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/transport.h"

namespace quirevo {
namespace {

// Each kind of error reaches an API client as one status and type; a refusal of the model server
// for the request's own fault keeps the status the model server sent.
TEST(ApiError, KindsAndRefusalsBecomeStatusesAndTypes) {
  struct Case {
    std::string name;
    Error error;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {"internal", Error{"x"}, 500, "server_error"},
      {"invalid input", Error{"x", ErrorKind::kInvalidInput}, 400, "invalid_request_error"},
      {"not found", Error{"x", ErrorKind::kNotFound}, 404, "invalid_request_error"},
      {"own file refused", Error{"x", ErrorKind::kPermission}, 500, "server_error"},
      {"io", Error{"x", ErrorKind::kIO}, 500, "server_error"},
      {"cancelled", Error{"x", ErrorKind::kCancelled}, kStatusClientGone, "invalid_request_error"},
      {"unreachable", Error{"x", ErrorKind::kUnavailable}, 502, "upstream_error"},
      {"time-out", Error{"x", ErrorKind::kTimeout}, 504, "upstream_error"},
      {"upstream 401", UpstreamStatusError({401, "no", ""}), 401, "authentication_error"},
      {"upstream 403", UpstreamStatusError({403, "no", ""}), 403, "permission_error"},
      {"upstream 413", UpstreamStatusError({413, "no", ""}), 413, "invalid_request_error"},
      {"upstream 429", UpstreamStatusError({429, "no", "7"}), 429, "rate_limit_error"},
      {"upstream 503", UpstreamStatusError({503, "no", "30"}), 502, "upstream_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApiErrorStatus(c.error), c.status);
    EXPECT_EQ(ApiErrorBody(c.error)["error"]["type"], c.type);
    // Wrapping adds context to the message and changes nothing of how the error is answered.
    Error wrapped = Wrap("context", c.error).error();
    EXPECT_EQ(ApiErrorStatus(wrapped), c.status);
    EXPECT_EQ(wrapped.kind, c.error.kind);
    EXPECT_EQ(wrapped.retry_after, c.error.retry_after);
  }
}

}  // namespace
}  // namespace quirevo
