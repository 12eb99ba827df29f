// Whole-library retrieval for "@all" questions: the model chooses files from the library's
// summaries, then chunks from those files' outlines; or chunks from the outline of every file.
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm/client.h"
#include "model/store_records.h"
#include "service/outline.h"
#include "service/pipeline_types.h"
#include "store/store.h"

namespace quirevo {

// Two levels: files from the global summary, then RetrieveChunks over their outlines (in batches
// within prompt_budget too). Fails with
// "select files: {cause}" or "retrieve chunks: {cause}". An empty library or choice gives no
// chunks. When the summaries exceed prompt_budget bytes, files are chosen in rounds: each batch of
// summaries that fits is offered on its own (4 calls at a time), and the files chosen go on to
// the next round until they fit one prompt. A round fails only when every batch failed.
Result<std::vector<Chunk>> HandleAllFiles(const Client& client, const Store& store,
                                          const FileRegistry& registry, const std::string& query,
                                          int64_t max_results,
                                          int64_t prompt_budget = kDefaultLibraryPromptBudget);

// RetrieveChunks over the global outline with byte ranges filled in, in batches within
// prompt_budget bytes.
Result<std::vector<Chunk>> HandleAllFilesFromOutline(
    const Client& client, const Store& store, const FileRegistry& registry,
    const std::string& query, int64_t max_results,
    int64_t prompt_budget = kDefaultLibraryPromptBudget);

// Lines that look like paths (begin with "/", or hold ":/" or ":\"), no repeats.
std::vector<std::string> parseRelevantFiles(std::string_view reply);

// Gives the outline chunks of file_path the byte ranges of their first stored record with the
// same id; chunks without one, or every chunk when chunks.json cannot be read, keep theirs.
void FillByteRanges(const Store& store, const std::string& file_path, std::vector<Chunk>& chunks);

// FillByteRanges for every registered path, reading each chunks.json once and touching only the
// chunks of that file.
void FillOutlineRanges(const Store& store, const FileRegistry& registry,
                       std::vector<Chunk>& chunks);

}  // namespace quirevo
