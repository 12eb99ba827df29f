#include "service/library_retrieval.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "service/prompts.h"
#include "service/retriever.h"
#include "util/batches.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/text.h"

namespace quirevo {

namespace {

void FillFrom(const Store& store, const std::string& file_path, const std::vector<Chunk*>& chunks) {
  auto stored = store.Records(file_path);
  if (!stored) return;
  std::unordered_map<std::string, const ChunkMeta*> first;
  for (const ChunkMeta& m : (*stored)->Chunks) first.emplace(m.ID, &m);
  for (Chunk* c : chunks) {
    auto it = first.find(c->ID);
    if (it == first.end()) continue;
    c->StartByte = it->second->StartByte;
    c->EndByte = it->second->EndByte;
  }
}

}  // namespace

void FillByteRanges(const Store& store, const std::string& file_path, std::vector<Chunk>& chunks) {
  std::vector<Chunk*> of_file;
  for (Chunk& c : chunks) {
    if (c.FilePath == file_path) of_file.push_back(&c);
  }
  FillFrom(store, file_path, of_file);
}

void FillOutlineRanges(const Store& store, const FileRegistry& registry,
                       std::vector<Chunk>& chunks) {
  std::unordered_map<std::string, std::vector<Chunk*>> by_file;
  for (Chunk& c : chunks) by_file[c.FilePath].push_back(&c);
  for (const auto& [path, entry] : registry.Files) {
    auto it = by_file.find(path);
    if (it != by_file.end()) FillFrom(store, path, it->second);
  }
}

std::vector<std::string> parseRelevantFiles(std::string_view reply) {
  std::vector<std::string> out;
  for (std::string_view raw : Split(reply, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    bool looks_like_path = line.starts_with('/') || line.find(":/") != std::string_view::npos ||
                           line.find(":\\") != std::string_view::npos;
    if (!looks_like_path) continue;
    if (std::find(out.begin(), out.end(), line) != out.end()) continue;
    out.emplace_back(line);
  }
  return out;
}

namespace {

struct SummaryEntry {
  std::string path;
  std::string text;  // the file's summary.xml
};

std::string SelectionPrompt(const std::vector<const SummaryEntry*>& batch) {
  std::string summary = "<files>\n";
  for (const SummaryEntry* e : batch) summary += e->text;
  summary += "</files>";
  return FileSelectionPrompt(summary);
}

// Consecutive runs of entries whose summaries together stay within the budget.
std::vector<std::vector<const SummaryEntry*>> Batches(
    const std::vector<const SummaryEntry*>& entries, int64_t budget) {
  return ConsecutiveRuns(
      entries, budget, [](const SummaryEntry* e) { return static_cast<int64_t>(e->text.size()); });
}

constexpr size_t kSelectionCalls = 4;

using PathIndex = std::unordered_map<std::string_view, const SummaryEntry*>;

// One selection call per batch, at most kSelectionCalls at once. A batch whose call could not
// be made keeps a "not asked" reply, which counts as a failed one.
std::vector<Result<std::string>> AskBatches(
    const Client& client, const std::vector<std::vector<const SummaryEntry*>>& batches,
    const std::string& query) {
  std::vector<Result<std::string>> replies(batches.size(), Fail("not asked"));
  auto ran = RunLimited(batches.size(), kSelectionCalls, [&](size_t b) {
    replies[b] = client.ChatSimple(SelectionPrompt(batches[b]), query);
  });
  if (!ran) Logf("[@all] file selection: {}", ran.error().message);
  return replies;
}

// The library's files the replies name, each once, in reply order; the error of a failed
// reply when no file was named at all.
Result<std::vector<const SummaryEntry*>> NamedFiles(const std::vector<Result<std::string>>& replies,
                                                    const PathIndex& by_path) {
  std::vector<const SummaryEntry*> chosen;
  std::unordered_set<const SummaryEntry*> seen;
  std::optional<Error> failure;
  for (const auto& reply : replies) {
    if (!reply) {
      failure = reply.error();
      continue;
    }
    for (const std::string& path : parseRelevantFiles(*reply)) {
      auto it = by_path.find(path);
      if (it != by_path.end() && seen.insert(it->second).second) chosen.push_back(it->second);
    }
  }
  if (chosen.empty() && failure) return std::unexpected(*failure);
  return chosen;
}

// Asks the model to choose files. When the summaries exceed the budget they are offered in
// batches that each fit; the files chosen from every batch go on to the next round, until one
// prompt holds them all. So every file can be chosen, and no prompt grows with the library.
Result<std::vector<std::string>> ChooseFiles(const Client& client,
                                             const std::vector<SummaryEntry>& library,
                                             const std::string& query, int64_t budget) {
  std::vector<const SummaryEntry*> candidates;
  candidates.reserve(library.size());
  PathIndex by_path;
  for (const SummaryEntry& e : library) {
    candidates.push_back(&e);
    by_path.emplace(e.path, &e);
  }
  for (;;) {
    auto batches = Batches(candidates, budget);
    if (batches.size() <= 1) {
      auto reply = QUIREVO_TRY(client.ChatSimple(SelectionPrompt(candidates), query));
      return parseRelevantFiles(reply);
    }
    auto chosen = QUIREVO_TRY(NamedFiles(AskBatches(client, batches, query), by_path));
    if (chosen.empty()) return std::vector<std::string>{};
    // A round always narrows the choice; should the model name more than fits, the first
    // files of the earlier batches win.
    if (chosen.size() >= candidates.size()) chosen = Batches(chosen, budget).front();
    candidates = std::move(chosen);
  }
}

}  // namespace

Result<std::vector<Chunk>> HandleAllFiles(const Client& client, const Store& store,
                                          const FileRegistry& registry, const std::string& query,
                                          int64_t max_results, int64_t prompt_budget) {
  std::vector<SummaryEntry> library;
  for (const auto& [path, entry] : registry.Files) {
    std::string text = store.FileSummary(path);
    if (!text.empty()) library.push_back({path, std::move(text)});
  }
  if (library.empty()) return std::vector<Chunk>{};
  auto picked = ChooseFiles(client, library, query, std::max<int64_t>(prompt_budget, 1));
  if (!picked) return Wrap("select files", picked.error());
  Outline combined;
  for (const std::string& path : *picked) {
    auto outline = store.FileOutline(path);
    if (!outline) continue;
    for (Chunk& c : outline->Chunks) c.FilePath = path;
    FillByteRanges(store, path, outline->Chunks);
    combined.Chunks.insert(combined.Chunks.end(), outline->Chunks.begin(), outline->Chunks.end());
  }
  if (combined.Chunks.empty()) return std::vector<Chunk>{};
  auto chunks = RetrieveChunks(client, combined, query, max_results, prompt_budget);
  if (!chunks) return Wrap("retrieve chunks", chunks.error());
  return chunks;
}

Result<std::vector<Chunk>> HandleAllFilesFromOutline(const Client& client, const Store& store,
                                                     const FileRegistry& registry,
                                                     const std::string& query, int64_t max_results,
                                                     int64_t prompt_budget) {
  auto outline = store.LibraryOutline(registry);
  if (!outline || outline->Chunks.empty()) return std::vector<Chunk>{};
  FillOutlineRanges(store, registry, outline->Chunks);
  return RetrieveChunks(client, *outline, query, max_results, prompt_budget);
}

}  // namespace quirevo
