// The reader of stored chat-files.json files on arbitrary bytes: it fails cleanly or gives a
// record that writes back and reads again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/store_records.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quirevo::ParseChatFiles(text);
  if (!parsed) return 0;
  std::string written = quirevo::WriteJSON(quirevo::ToJson(*parsed));
  auto again = quirevo::ParseChatFiles(written);
  if (!again) std::abort();
  if (quirevo::WriteJSON(quirevo::ToJson(*again)) != written) std::abort();
  return 0;
}
