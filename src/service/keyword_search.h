// Keyword search beside the model's retrieval: keyword groups from quoted phrases or from the
// model, chunks whose text holds every word of a group, and the merge behind the model's
// choice. Also recognises a front end's automatic title and summary requests. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "llm/client.h"
#include "service/outline.h"
#include "service/source_texts.h"

namespace quirevo {

using KeywordGroup = std::vector<std::string>;

// True when the query holds one of the title or summary requests chat front ends send.
bool IsSummaryOrTitleQuery(const std::string& query);

// Finds chunks of the outline by keywords; never fails (problems are logged).
std::vector<Chunk> RunKeywordSearch(const Client& client, const Store& store,
                                    const Outline& outline, const std::string& query);

// One group per straight-double-quoted phrase of more than 5 characters.
std::vector<KeywordGroup> extractQuotedKeywords(const std::string& query);

// Asks the model for keyword groups (at most 10); none on failure or "NONE".
std::vector<KeywordGroup> extractKeywordsWithLLM(const Client& client, const std::string& query);

// The chunks (outline order) whose text matches a group. More than 20 keep the 5 whose matched
// groups are rarest among the matches, rarest first.
std::vector<Chunk> KeywordSearchChunks(const Store& store, const Outline& outline,
                                       const std::vector<KeywordGroup>& groups);

// True when every word, lower-cased, occurs in the lower-cased text.
bool allWordsMatch(std::string_view lowered_text, const KeywordGroup& group);

// A chunk's text (read to the end of the text when it ends within its last 10 bytes), or "".
// The view points into texts and stays valid while texts holds the file.
std::string_view readChunkText(SourceTexts& texts, const Chunk& chunk);

// The model's chunks, then keyword chunks it did not pick, cut to max_results.
std::vector<Chunk> MergeKeywordResults(const std::vector<Chunk>& model_chunks,
                                       const std::vector<Chunk>& keyword_chunks,
                                       int64_t max_results);

}  // namespace quirevo
