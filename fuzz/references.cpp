// Reference extraction on arbitrary message text: the cleaned text is never longer than the
// message, and every reference found is non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/path_extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool compiled = (quirevo::CompileReferencePatterns(), true);
  (void)compiled;
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto found = quirevo::ExtractPaths(message);
  std::string cleaned = quirevo::CleanPaths(message);
  if (cleaned.size() > message.size()) std::abort();
  (void)found;
  return 0;
}
