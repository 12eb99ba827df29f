#include "service/outline.h"

#include "service/prompt_budget.h"
#include "service/prompts.h"
#include "util/text.h"
#include "util/token_estimate.h"

namespace quirevo {

Result<std::string> GenerateFileSummary(const Client& client, const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return std::string();
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += chunks[i].Summary;
  }
  const std::string& path = chunks.front().FilePath;
  // The summaries of a long file's chunks may outgrow a small window: the first ones are kept.
  if (int64_t room = PromptRoom(client.ContextTokens, FileSummaryPrompt(path, "...")); room > 0) {
    joined = CutBytes(joined, PrefixWithinTokens(joined, room));
  }
  return client.ChatSimple("", FileSummaryPrompt(path, joined));
}

}  // namespace quirevo
