// Reading and writing the chunk records (chunks.json) of one indexed file. Stateless.
#pragma once

#include <string>

#include "model/store_records.h"
#include "store/storage_paths.h"

namespace quirevo {

// Reads the records; a missing file reads as no records with the given path. Fails with
// "read chunks.json: %w", or with the JSON reader's error for a malformed document.
Result<ChunksFile> ReadChunksJSON(const DataPaths& paths, const std::string& file_path);

// Writes the document to the file's chunks.json (two-space indentation, no final line feed).
Status WriteChunksJSON(const DataPaths& paths, const std::string& file_path,
                       const ChunksFile& document);

}  // namespace quirevo
