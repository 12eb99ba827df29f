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
// empty outline returns nothing without a model call. When its lines exceed prompt_budget bytes
// (0: no limit) the outline is offered in batches that each fit, and the chunks chosen from
// every batch go on to the next round, until one prompt holds them all: no prompt grows with
// the folder. A batch that fails leaves the others' choice; fails with "retrieve: {cause}" when
// every call of a round failed.
Result<std::vector<Chunk>> RetrieveChunks(const Client& client, const Outline& outline,
                                          const std::string& query, int64_t max_results,
                                          int64_t prompt_budget = 0);

}  // namespace quirevo
