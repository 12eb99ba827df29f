// The chat request decoder on arbitrary bodies: it must fail cleanly or give a request, and a
// request it gives is copied and written into the upstream body as the chat endpoint does, so
// nesting that the decoder lets through is walked by every recursive copy and writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "llm/client.h"
#include "model/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = quirevo::DecodeChatCompletionRequest(body);
  if (!request) return 0;
  quirevo::ChatCompletionRequest copy = *request;
  std::string upstream =
      quirevo::PassThroughBody(copy.Model, copy.Messages, copy.Stream, copy.Passed);
  // What goes upstream is one JSON object the reader takes back.
  if (!quirevo::ParseJSON(upstream)) std::abort();
  return 0;
}
