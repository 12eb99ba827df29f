// The model-written summary of one file, from its chunk summaries. The outline and summary files
// themselves are the store's (store/outline_files.h). Stateless; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "llm/client.h"
#include "model/store_records.h"
#include "store/outline_files.h"

namespace quirevo {

// Asks the model for a summary of one file from its chunk summaries; the reply is returned
// unchanged, the client's error likewise. No chunks: empty text and no model call.
Result<std::string> GenerateFileSummary(const Client& client, const std::vector<Chunk>& chunks);

}  // namespace quirevo
