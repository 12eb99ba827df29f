// Retrieval by the model over an outline: the prompt, and the chunk ids its reply names.
// Stateless between calls; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm/client.h"
#include "model/store_records.h"
#include "service/outline.h"
#include "store/storage_paths.h"

namespace quirevo {

// Shows the outline to the model and returns the chunks it names, most relevant first. An
// empty outline returns nothing without a model call. Fails with "retrieve: %w".
Result<std::vector<Chunk>> RetrieveChunks(const Client& client, const Outline& outline,
                                          const std::string& query, int64_t max_results);

}  // namespace quirevo
