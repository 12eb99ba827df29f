#include "service/passage_choice.h"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_set>

#include "service/keyword_search.h"
#include "service/library_retrieval.h"
#include "service/outline.h"
#include "service/retriever.h"
#include "store/chat_files.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/path.h"
#include "util/text.h"

namespace quirevo {
namespace {

// The keyword hits of the outline for the query; a search that throws finds nothing (logged).
std::vector<Chunk> KeywordHits(const Client& client, const Store& store, const Outline& outline,
                               const std::string& query) {
  try {
    return RunKeywordSearch(client, store, outline, query);
  } catch (const std::exception& e) {
    Logf("[Keyword] {}", e.what());
    return {};
  }
}

// The files a question without "@all" may draw on: the conversation's files, this request's
// references as written, and registered files below the conversation's folders.
std::set<std::string> ConversationScope(const Result<ChatFiles>& chat,
                                        const std::vector<std::string>& refs,
                                        const FileRegistry& registry, const RemovedPaths& removed) {
  std::set<std::string> scope;
  for (const auto& f : FilesOf(chat)) scope.insert(f);
  for (const auto& r : refs) scope.insert(r);
  const std::optional<std::vector<std::string>> none;
  const auto& named = chat ? chat->Folders : none;
  if (named.has_value()) {
    for (const auto& folder : *named) {
      std::string prefix = folder + std::string(Separator());
      // The registry is ordered by path: the folder's files lie together from the prefix on.
      for (auto it = registry.Files.lower_bound(prefix);
           it != registry.Files.end() && it->first.starts_with(prefix); ++it) {
        if (!removed.Excludes(it->first)) scope.insert(it->first);
      }
    }
  }
  return scope;
}

}  // namespace

std::vector<std::string> FilesOf(const Result<ChatFiles>& chat) {
  if (!chat) return {};
  const auto& named = chat->Files;
  if (!named.has_value()) return {};
  return *named;
}

std::unexpected<Error> RequestCancelled() {
  return Fail("request cancelled", ErrorKind::kCancelled);
}

Result<Outline> OutlineInScope(const Store& store, const FileRegistry& registry,
                               const Result<ChatFiles>& chat, const PassageQuestion& question,
                               const RemovedPaths& removed, const std::vector<Notice>& notices) {
  Outline outline;
  if (question.has_all) {
    auto global = store.LibraryOutline(registry);
    if (!global) return Wrap("build global outline", global.error());
    outline = std::move(*global);
    // Byte ranges come from each file's chunk records.
    FillOutlineRanges(store, registry, outline.Chunks);
    Logf("[Step 8] 全局大纲: {} 个 chunks", outline.Chunks.size());
  } else {
    std::set<std::string> scope = ConversationScope(chat, question.refs, registry, removed);
    outline = store.OutlineOf(registry, scope);
    Logf("[Step 8] 对话范围大纲: {} 个 chunks (过滤后)", outline.Chunks.size());
  }
  if (!notices.empty()) {
    std::unordered_set<std::string_view> unusable;
    for (const Notice& n : notices) unusable.insert(n.path);
    std::erase_if(outline.Chunks, [&](const Chunk& c) { return unusable.contains(c.FilePath); });
  }
  return outline;
}

namespace {

// Tells the client and the model that the model's choice of passages failed, so an answer
// drawn from keyword matches alone never reads as if the documents had been searched in full.
void NoteFailedSelection(std::vector<Notice>& notices, const std::string& scope,
                         const Error& error) {
  AddNotice(notices, scope,
            "the model could not choose passages (" + error.message +
                "); only passages found by keywords were used");
}

// Bytes of outline lines or summaries one selection prompt may carry: LIBRARY_PROMPT_BUDGET, and
// within a known context window half of it counted as a token per byte (what the estimate gives
// digits and punctuation), leaving the rest for the instructions, the question and the reply.
int64_t SelectionBudget(const Client& client, const ChatSettings& settings) {
  const int64_t budget = settings.LibraryPromptBudget;
  const int64_t window = client.ContextTokens;
  return window > 0 ? std::clamp<int64_t>(window / 2, 1, budget) : budget;
}

// "@all": files chosen by their summaries, then chunks within them; the whole library's outline
// when that finds nothing.
std::vector<Chunk> ChooseFromLibrary(const Client& client, const ChatSettings& settings,
                                     const Store& store, const FileRegistry& registry,
                                     const std::string& query, std::vector<Notice>& notices) {
  std::vector<Chunk> chosen;
  const int64_t budget = SelectionBudget(client, settings);
  auto two_level = HandleAllFiles(client, store, registry, query, settings.MaxRetrieve, budget);
  if (!two_level) Logf("[Step 10] @全部两级检索失败: {}", two_level.error().message);
  if (two_level && !two_level->empty()) {
    chosen = std::move(*two_level);
  } else {
    auto whole =
        HandleAllFilesFromOutline(client, store, registry, query, settings.MaxRetrieve, budget);
    if (whole) {
      chosen = std::move(*whole);
    } else {
      Logf("[Step 10] @全部大纲检索失败: {}", whole.error().message);
      NoteFailedSelection(notices, "@all", whole.error());
    }
  }
  Logf("[Step 10] @全部检索: {} 个 chunks", chosen.size());
  return chosen;
}

// The model's choice of passages: the library's for "@all", else over the outline of the
// question's files.
std::vector<Chunk> ModelChoice(const Client& client, const ChatSettings& settings,
                               const Store& store, const FileRegistry& registry,
                               const Outline& outline, const PassageQuestion& question,
                               std::vector<Notice>& notices) {
  std::vector<Chunk> chosen;
  if (question.has_all) {
    chosen = ChooseFromLibrary(client, settings, store, registry, question.query, notices);
  }
  if (chosen.empty() && !question.refs.empty()) {
    auto retrieved = RetrieveChunks(client, outline, question.query, settings.MaxRetrieve,
                                    SelectionBudget(client, settings));
    if (retrieved) {
      Logf("[Step 10] 路径检索: {} 个 chunks", retrieved->size());
      chosen = std::move(*retrieved);
    } else {
      Logf("[Step 10] 路径检索失败: {}", retrieved.error().message);
      NoteFailedSelection(notices, FormatList(question.refs), retrieved.error());
    }
  }
  return chosen;
}

}  // namespace

Result<std::vector<Chunk>> ChooseChunks(const Client& client, const ChatSettings& settings,
                                        const Store& store, const FileRegistry& registry,
                                        const Outline& outline, const PassageQuestion& question,
                                        const std::stop_token& stop, std::vector<Notice>& notices) {
  // The keyword search runs beside the model's choice, both as jobs of the worker pool (the
  // calling thread takes one of them).
  std::vector<Chunk> chosen;
  std::vector<Chunk> keyword;
  std::exception_ptr thrown;
  auto job = [&](size_t i) {
    if (i == 0) {
      keyword = KeywordHits(client, store, outline, question.query);
      return;
    }
    try {
      chosen = ModelChoice(client, settings, store, registry, outline, question, notices);
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  auto ran = RunLimited(2, 2, job, stop);
  if (thrown) std::rethrow_exception(thrown);
  if (!ran || stop.stop_requested()) return RequestCancelled();
  if (!keyword.empty()) {
    Logf("[Step 10] 合并: LLM={}, Keyword={}", chosen.size(), keyword.size());
    chosen = MergeKeywordResults(chosen, keyword, settings.MaxRetrieve);
  }
  if (chosen.empty()) return chosen;
  std::vector<std::string> described;
  described.reserve(chosen.size());
  for (const Chunk& c : chosen) {
    described.push_back(
        fmt::format("{}({}:{}-{})", c.ID, BaseName(c.FilePath), c.StartByte, c.EndByte));
  }
  Logf("[Step 10] 选中 chunks: {}", FormatList(described));
  return chosen;
}

}  // namespace quirevo
