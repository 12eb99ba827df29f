// The line reader of upstream streams, fed in pieces whose sizes the input chooses: every
// line it delivers is a piece of the input without a line feed, and the lines never outgrow
// the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "llm/sse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = data[0] % 64 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  quirevo::LineSplitter splitter;
  size_t delivered = 0;
  auto on_line = [&](std::string_view line) {
    if (line.find('\n') != std::string_view::npos) std::abort();
    if (line.size() > quirevo::kMaxStreamLine) std::abort();
    delivered += line.size();
    return true;
  };
  bool going = true;
  for (size_t at = 0; at < input.size() && going; at += step) {
    going = splitter.Feed(input.substr(at, step), on_line);
  }
  if (going) splitter.Finish(on_line);
  if (delivered > input.size()) std::abort();
  return 0;
}
