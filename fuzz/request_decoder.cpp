// The chat request decoder on arbitrary bodies: it must fail cleanly or give a request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = quirevo::DecodeChatCompletionRequest(body);
  if (request) {
    size_t total = 0;
    for (const auto& m : request->Messages) total += m.Role.size() + m.Content.size();
    (void)total;
  }
  return 0;
}
