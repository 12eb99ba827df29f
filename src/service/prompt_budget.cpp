#include "service/prompt_budget.h"

#include <algorithm>
#include <string_view>

#include "util/token_estimate.h"

namespace quirevo {
namespace {

// What a chat template adds around each message (role markers, separators) and before the
// answer: a few tokens in every template in use; counted generously.
constexpr int64_t kMessageFraming = 8;
constexpr int64_t kAnswerPriming = 8;
// An image or other part that is not text: vision models spend a few hundred to a couple of
// thousand tokens on one.
constexpr int64_t kPartTokens = 1024;
constexpr int64_t kRoleSlack = 8;

int64_t PositiveKey(const Json& keys, std::string_view key) {
  if (!keys.is_object()) return 0;
  const Json* value = FindKey(keys, key);
  if (value == nullptr || !value->is_number_integer()) return 0;
  return std::max<int64_t>(value->get<int64_t>(), 0);
}

int64_t MessageTokens(const ChatMessage& m) {
  int64_t tokens = kMessageFraming + EstimateTokens(m.Role) + EstimateTokens(m.Content);
  if (m.RawContent && m.RawContent->is_array()) {
    for (const Json& part : *m.RawContent) {
      const Json* type = part.is_object() ? FindKey(part, "type") : nullptr;
      if (type == nullptr || *type != "text") tokens += kPartTokens;
    }
  }
  if (!m.Extra.is_null()) tokens += EstimateTokens(WriteJSON(m.Extra));
  return tokens;
}

}  // namespace

int64_t PromptRoom(int64_t window, std::string_view fixed_parts) {
  if (window <= 0) return 0;
  // Replies of indexing and retrieval are a few rows or a summary of 150 characters.
  int64_t reply = std::min<int64_t>(window / 4, 1024);
  // Two messages with their framing and role names; each part's estimate may round up once more
  // than the whole's.
  int64_t fixed = 2 * kMessageFraming + kAnswerPriming + kRoleSlack + EstimateTokens(fixed_parts);
  return std::max<int64_t>(window - reply - fixed, 1);
}

int64_t AnswerBudget::PromptTokens() const { return std::max<int64_t>(window - answer_tokens, 0); }

AnswerBudget AnswerBudgetFor(int64_t window, const Json& request_keys) {
  AnswerBudget budget;
  budget.window = std::max<int64_t>(window, 0);
  int64_t asked = std::max(PositiveKey(request_keys, "max_completion_tokens"),
                           PositiveKey(request_keys, "max_tokens"));
  budget.answer_tokens = asked > 0 ? asked : budget.window / 4;
  return budget;
}

int64_t EstimateMessagesTokens(const std::vector<ChatMessage>& messages) {
  int64_t tokens = kAnswerPriming;
  for (const ChatMessage& m : messages) tokens += MessageTokens(m);
  return tokens;
}

size_t MostThatFit(size_t n, int64_t budget, const std::function<int64_t(size_t)>& cost) {
  if (n == 0 || cost(n) <= budget) return n;
  // lo fits (or is 0), hi does not.
  size_t lo = 0;
  size_t hi = n;
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (cost(mid) <= budget) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t FitConversation(std::vector<ChatMessage>& messages, int64_t budget) {
  int64_t total = EstimateMessagesTokens(messages);
  if (total <= budget) return 0;
  size_t last_user = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].Role == "user") {
      last_user = i;
      break;
    }
  }
  // Without a user message the last message is the question.
  if (last_user == messages.size() && !messages.empty()) last_user = messages.size() - 1;
  // Turns leave whole, oldest first: a user message with the answers and tool results after it,
  // so what stays still alternates as templates require.
  std::vector<bool> out(messages.size(), false);
  size_t left_out = 0;
  for (size_t i = 0; i < last_user && total > budget;) {
    size_t end = i + 1;
    while (end < last_user && messages[end].Role != "user") ++end;
    for (size_t k = i; k < end; ++k) {
      if (messages[k].Role == "system") continue;
      out[k] = true;
      total -= MessageTokens(messages[k]);
      ++left_out;
    }
    i = end;
  }
  size_t k = 0;
  std::erase_if(messages, [&](const ChatMessage&) { return out[k++]; });
  return left_out;
}

std::vector<Notice> PassagesLeftOut(const std::vector<Chunk>& chosen, size_t kept, int64_t window) {
  struct Count {
    std::string_view path;
    size_t left_out = 0;
    size_t total = 0;
  };
  std::vector<Count> files;
  for (size_t i = kept; i < chosen.size(); ++i) {
    auto it = std::ranges::find(files, std::string_view(chosen[i].FilePath), &Count::path);
    if (it == files.end()) it = files.insert(files.end(), Count{chosen[i].FilePath});
    ++it->left_out;
  }
  for (const Chunk& c : chosen) {
    auto it = std::ranges::find(files, std::string_view(c.FilePath), &Count::path);
    if (it != files.end()) ++it->total;
  }
  std::vector<Notice> notices;
  notices.reserve(files.size());
  for (const Count& f : files) {
    notices.push_back(Notice{
        std::string(f.path),
        fmt::format("{} of {} passages left out to fit the model's context window of {} tokens",
                    f.left_out, f.total, window),
        NoticeKind::kLeftOut});
  }
  return notices;
}

Notice TurnsLeftOut(size_t count, int64_t window) {
  return Notice{"",
                fmt::format("{} earlier messages of the conversation left out to fit the model's "
                            "context window of {} tokens",
                            count, window),
                NoticeKind::kLeftOut};
}

}  // namespace quirevo
