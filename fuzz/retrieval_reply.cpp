// The retrieval replies: chunk ids of a one-file reply and "(file N, chunk_id)" citations of a
// multi-file reply, against a small outline. Results stay within the limit and name only
// chunks of the outline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "service/retriever_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto ids = quirevo::parseChunkIDs(reply, 20);
  if (ids.size() > 20) std::abort();
  static const std::vector<quirevo::Chunk> chunks = {
      {"chunk_001", "/a.md", "a1", 0, 10},
      {"chunk_002", "/a.md", "a2", 10, 20},
      {"chunk_001", "/b.md", "b1", 0, 5},
  };
  static const std::map<std::string, int64_t> numbers = {{"/a.md", 1}, {"/b.md", 2}};
  auto cited = quirevo::parseMultiFileRetrieval(reply, numbers, chunks, 20);
  if (cited.size() > 20) std::abort();
  for (const auto& c : cited) {
    if (c.FilePath != "/a.md" && c.FilePath != "/b.md") std::abort();
  }
  return 0;
}
