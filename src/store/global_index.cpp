#include "store/global_index.h"

#include <sys/stat.h>

#include "store/filestore.h"

namespace quirevo {

Result<ChunksFile> ReadChunksJSON(const DataPaths& paths, const std::string& file_path) {
  std::string location = paths.GetChunksJSONPath(file_path);
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0) return ChunksFile{file_path, {}};
  auto text = ReadWholeFile(location);
  if (!text) return Wrap("read chunks.json", text.error());
  return ParseChunksFile(*text);
}

Status WriteChunksJSON(const DataPaths& paths, const std::string& file_path,
                       const ChunksFile& document) {
  return WriteFile(paths.GetChunksJSONPath(file_path), WriteJSONIndent(ToJson(document)));
}

}  // namespace quirevo
