// The room of prompts in the model's context window: what a prompt costs by the token estimate;
// for the answer, which passages and which turns of the conversation are left out when it does
// not fit, and the notices that say so; for indexing and retrieval, how much text a prompt may
// carry. Pure functions over plain values, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "model/chat.h"
#include "model/notice.h"
#include "model/store_records.h"
#include "util/json.h"

namespace quirevo {

// The window an answer is prepared for; a window of 0 (unknown) sets no budget.
struct AnswerBudget {
  int64_t window = 0;         // the model's context window in tokens
  int64_t answer_tokens = 0;  // kept free for the answer
  bool Limited() const { return window > 0; }
  // Tokens the prompt may take: the window less the answer's room (never below 0).
  int64_t PromptTokens() const;
};

// Tokens of text a one-shot prompt (a system and a user message, as indexing and retrieval send)
// may carry besides its fixed parts, leaving a reply room of a quarter of the window (at most
// 1024 tokens); at least 1. Returns 0 (no limit) when the window is unknown (0).
int64_t PromptRoom(int64_t window, std::string_view fixed_parts);

// The budget of a request: its max_completion_tokens or max_tokens (the larger when both are
// given) as the answer's room, else a quarter of the window.
AnswerBudget AnswerBudgetFor(int64_t window, const Json& request_keys);

// Estimated tokens of the messages as the model receives them, with each message's framing.
int64_t EstimateMessagesTokens(const std::vector<ChatMessage>& messages);

// The largest k in [0, n] whose cost(k) is within budget; cost must not fall as k grows.
// cost(0) is asked for only when no k above 0 fits.
size_t MostThatFit(size_t n, int64_t budget, const std::function<int64_t(size_t)>& cost);

// Leaves out the oldest turns until the messages fit the budget or none is left to leave out:
// system messages and everything from the last user message on always stay, and a tool's
// result leaves with the message that called it. Returns how many messages were left out.
size_t FitConversation(std::vector<ChatMessage>& messages, int64_t budget);

// One notice per file whose passages were left out (chosen[kept..] of the ranked list), in the
// order the files first appear among them: how many of its passages were left out.
std::vector<Notice> PassagesLeftOut(const std::vector<Chunk>& chosen, size_t kept, int64_t window);

// The notice of turns left out of the conversation.
Notice TurnsLeftOut(size_t count, int64_t window);

}  // namespace quirevo
