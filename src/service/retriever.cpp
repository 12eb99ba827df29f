#include "service/retriever.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "service/prompts.h"
#include "service/retriever_internal.h"
#include "util/batches.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/text.h"

namespace quirevo {
namespace {

const RE2& CitationPattern() {
  static const RE2 pattern(R"(\(file\s*(\d+)\s*,\s*(chunk_\d+)\))");
  return pattern;
}

}  // namespace

std::string NormalizeChunkID(std::string_view id) {
  std::optional<int64_t> n = ChunkNumber(id);
  return n ? ChunkID(*n) : std::string(id);
}

std::vector<std::string> parseChunkIDs(std::string_view reply, int64_t max_results) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (std::string_view raw : Split(reply, '\n')) {
    std::vector<std::string> fields = Fields(TrimSpace(raw));
    if (fields.empty() || !fields.back().starts_with("chunk_")) continue;
    std::string id = NormalizeChunkID(fields.back());
    if (!seen.insert(id).second) continue;
    ids.push_back(std::move(id));
    if (static_cast<int64_t>(ids.size()) >= max_results) break;
  }
  return ids;
}

std::vector<Chunk> parseMultiFileRetrieval(std::string_view reply,
                                           const std::map<std::string, int64_t>& file_numbers,
                                           const std::vector<Chunk>& chunks, int64_t max_results) {
  std::map<std::pair<int64_t, std::string>, const Chunk*> lookup;
  for (const Chunk& c : chunks) {
    auto it = file_numbers.find(c.FilePath);
    if (it != file_numbers.end()) lookup[{it->second, c.ID}] = &c;
  }
  std::vector<Chunk> out;
  std::set<std::pair<int64_t, std::string>> seen;
  for (std::string_view line : Split(reply, '\n')) {
    std::string number_text, id;
    if (!RE2::PartialMatch(line, CitationPattern(), &number_text, &id)) continue;
    id = NormalizeChunkID(id);
    int64_t number = -1;  // too large for a number: names no file
    if (number_text.size() <= 18) number = std::stoll(number_text);
    if (!seen.insert({number, id}).second) continue;
    auto found = lookup.find({number, id});
    if (found == lookup.end()) continue;
    out.push_back(*found->second);
    if (static_cast<int64_t>(out.size()) >= max_results) break;
  }
  return out;
}

namespace {

// The prompt that offers one file's outline: a line per chunk.
std::string SingleFilePrompt(const Outline& outline, int64_t max_results) {
  std::string outline_text;
  for (const Chunk& c : outline.Chunks) outline_text += c.ID + " " + c.Summary + "\n";
  return SingleFileSelectionPrompt(outline_text, max_results);
}

// The prompt that offers several files' outlines, each file in its own numbered block, with the
// list of the files' paths by number (order: first appearance in the outline).
std::string MultiFilePrompt(const Outline& outline, const std::map<std::string, int64_t>& numbers,
                            const std::vector<std::string>& order, int64_t max_results) {
  std::string outline_text;
  int64_t previous = 0;
  for (const Chunk& c : outline.Chunks) {
    int64_t n = numbers.at(c.FilePath);
    if (n != previous) {
      if (previous != 0) outline_text += fmt::format("</file-{}>\n\n", previous);
      outline_text += fmt::format("<file-{}>\n", n);
      previous = n;
    }
    outline_text += fmt::format("(file {}, {}) {}\n", n, c.ID, c.Summary);
  }
  outline_text += fmt::format("</file-{}>\n", previous);
  std::string file_list;
  for (size_t i = 0; i < order.size(); ++i) file_list += fmt::format("({}) {}\n", i + 1, order[i]);
  return MultiFileSelectionPrompt(outline_text, file_list, max_results);
}

// The outline's chunks a single-file reply names, in reply order.
std::vector<Chunk> NamedChunks(const Outline& outline, const std::string& reply,
                               int64_t max_results) {
  std::unordered_map<std::string, const Chunk*> by_id;
  for (const Chunk& c : outline.Chunks) by_id[c.ID] = &c;
  std::vector<Chunk> out;
  for (const std::string& id : parseChunkIDs(reply, max_results)) {
    auto it = by_id.find(id);
    if (it != by_id.end()) out.push_back(*it->second);
  }
  return out;
}

}  // namespace

namespace {

// One prompt over the whole outline: the model's ranked choice.
Result<std::vector<Chunk>> AskOnce(const Client& client, const Outline& outline,
                                   const std::string& query, int64_t max_results) {
  std::map<std::string, int64_t> numbers;
  std::vector<std::string> order;
  for (const Chunk& c : outline.Chunks) {
    if (numbers.emplace(c.FilePath, static_cast<int64_t>(numbers.size()) + 1).second) {
      order.push_back(c.FilePath);
    }
  }
  const bool multi = numbers.size() > 1;
  std::string system = multi ? MultiFilePrompt(outline, numbers, order, max_results)
                             : SingleFilePrompt(outline, max_results);
  auto reply = client.ChatSimple(system, query);
  if (!reply) return Wrap("retrieve", reply.error());
  if (multi) return parseMultiFileRetrieval(*reply, numbers, outline.Chunks, max_results);
  return NamedChunks(outline, *reply, max_results);
}

// What one chunk adds to a selection prompt: its line and, for the first chunk of a file, the
// file's line in the list of paths.
int64_t PromptBytes(const Chunk& c) {
  constexpr int64_t kLineOverhead = 24;  // "(file N, " ... ")\n" and the file's tags
  return static_cast<int64_t>(c.ID.size() + c.Summary.size() + c.FilePath.size()) + kLineOverhead;
}

// Consecutive runs of chunks whose lines together stay within the budget (a chunk larger than
// the budget on its own makes a batch by itself).
std::vector<Outline> OutlineBatches(const std::vector<Chunk>& chunks, int64_t budget) {
  std::vector<Outline> out;
  for (auto& run : ConsecutiveRuns(chunks, budget, PromptBytes)) out.push_back({std::move(run)});
  return out;
}

constexpr size_t kBatchCalls = 4;  // selection calls of one question at once

// One selection call per batch, at most kBatchCalls at once; the chunks every batch chose, in
// batch order. Fails only when no batch could be asked.
Result<std::vector<Chunk>> AskBatches(const Client& client, const std::vector<Outline>& batches,
                                      const std::string& query, int64_t max_results) {
  std::vector<Result<std::vector<Chunk>>> replies(batches.size(), Fail("not asked"));
  auto ran = RunLimited(batches.size(), kBatchCalls, [&](size_t b) {
    replies[b] = AskOnce(client, batches[b], query, max_results);
  });
  if (!ran) return Wrap("retrieve", ran.error());
  std::vector<Chunk> chosen;
  std::optional<Error> failure;
  size_t failed = 0;
  for (auto& reply : replies) {
    if (!reply) {
      failure = reply.error();
      ++failed;
      continue;
    }
    chosen.insert(chosen.end(), reply->begin(), reply->end());
  }
  if (failed == replies.size()) return std::unexpected(*failure);
  if (failed > 0) {
    Logf("[Step 10] 检索分批: {} / {} 批失败, 使用其余批次: {}", failed, replies.size(),
         failure->message);
  }
  return chosen;
}

}  // namespace

Result<std::vector<Chunk>> RetrieveChunks(const Client& client, const Outline& outline,
                                          const std::string& query, int64_t max_results,
                                          int64_t prompt_budget) {
  if (outline.Chunks.empty()) return std::vector<Chunk>{};
  if (prompt_budget <= 0) return AskOnce(client, outline, query, max_results);
  std::vector<Chunk> candidates = outline.Chunks;
  for (;;) {
    std::vector<Outline> batches = OutlineBatches(candidates, prompt_budget);
    if (batches.size() <= 1) return AskOnce(client, batches.front(), query, max_results);
    Logf("[Step 10] 大纲超出提示预算, 分 {} 批检索 ({} 个 chunks)", batches.size(),
         candidates.size());
    std::vector<Chunk> chosen = QUIREVO_TRY(AskBatches(client, batches, query, max_results));
    if (chosen.empty()) return chosen;
    // A round always narrows the choice; should the batches choose more than fits, the first
    // batch's worth wins.
    if (chosen.size() >= candidates.size()) {
      chosen = std::move(OutlineBatches(chosen, prompt_budget).front().Chunks);
    }
    candidates = std::move(chosen);
  }
}

}  // namespace quirevo
