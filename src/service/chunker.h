// Indexing of one file from scratch: the file's text (documents through the converter), a copy
// of that text for files that are not plain text, and its chunks with summaries — one chunk for
// small files, segmentation by the model for large ones. Runs on an indexing worker inside the
// file's lock; the functions share no state and may run for many files at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/client.h"
#include "model/store_records.h"
#include "service/converter.h"
#include "service/file_admission.h"
#include "service/outline.h"
#include "store/store.h"

namespace quirevo {

struct IndexResult {
  std::vector<Chunk> chunks;     // the model-level chunks (for logs)
  std::vector<ChunkMeta> metas;  // the complete new chunk records in text order
};

// Told which stage of indexing a file has reached ("converting", "segmenting"), for progress.
using StageReporter = std::function<void(std::string_view stage)>;

// Indexes a file from scratch. Fails with "stat file {}: {cause}", "convert {}: {cause}", "read {}:
// {cause}", "init file dir: {cause}" or "save source: {cause}"; model failures fall back to textual
// summaries. A document whose conversion gives only white space fails with "convert {}: no text
// could be extracted" rather than becoming an empty chunk. A text over the converter's
// max_output_bytes, or a file of a pseudo-file system, fails as ReadFileText says.
Result<IndexResult> ProcessFile(const Client& client, const Store& store, const std::string& path,
                                const DocumentConverter& converter, int64_t small_file_size,
                                const Outline& outline, const StageReporter& stage = {});

// The text indexing works on: a document's converted Markdown, any other file's own bytes.
// Fails with "convert {}: {cause}" or "read {}: {cause}" (also for a file that is not a regular
// file). A file of a pseudo-file system is never read ("read {}: pseudo-file system, never read:
// {}"). The converter's max_output_bytes bounds every text: a larger plain file fails with "read
// {}: too large to index: N bytes, limit M" before anything is read, a document as soon as the
// converter's output passes the limit.
Result<std::string> ReadFileText(const std::string& path, const DocumentConverter& converter);

}  // namespace quirevo
