/*
 * Checks the arithmetic that fits a prompt into a model's context window. AnswerBudgetFor splits
 * the window between answer and prompt, MostThatFit finds how many passages a budget allows,
 * FitConversation removes old turns from a message list in place, and PassagesLeftOut turns a cut
 * in the ranked passages into notices for the user. Expected budgets are mostly derived from
 * measured or hand-summed costs, so the cases sit exactly on or one token beside a boundary.
 */
#include "service/prompt_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quirevo {
namespace {

std::vector<ChatMessage> Turns(const std::vector<std::pair<std::string, std::string>>& turns) {
  std::vector<ChatMessage> out;
  for (const auto& [role, content] : turns) out.push_back({role, content, {}, nullptr});
  return out;
}

std::vector<std::string> Contents(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const ChatMessage& m : messages) out.push_back(m.Content);
  return out;
}

// With a window of 4096 the fallback is 4096 / 4 = 1024, used when the key is absent, zero or not
// a number. When both keys are present, max_completion_tokens wins over max_tokens.
TEST(AnswerBudgetFor, AnswerRoomFromTheRequestElseAQuarter) {
  struct Case {
    std::string keys;
    int64_t want_answer;
  };
  const Case cases[] = {
      {R"({})", 1024},
      {R"({"max_tokens": 300})", 300},
      {R"({"max_completion_tokens": 500, "max_tokens": 300})", 500},
      {R"({"max_tokens": 0})", 1024},
      {R"({"max_tokens": "many"})", 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    AnswerBudget b = AnswerBudgetFor(4096, Json::parse(c.keys));
    EXPECT_EQ(b.answer_tokens, c.want_answer);
    EXPECT_EQ(b.PromptTokens(), 4096 - c.want_answer);
  }
  // A window of 0 means no limit at all, not a prompt of zero tokens.
  EXPECT_FALSE(AnswerBudgetFor(0, Json::object()).Limited());
  // An answer larger than the window leaves 0 prompt tokens, not 1000 - 5000 = -4000.
  EXPECT_EQ(AnswerBudgetFor(1000, Json::parse(R"({"max_tokens": 5000})")).PromptTokens(), 0);
}

TEST(MostThatFit, LargestCountWithinBudget) {
  // Passages of 10, 20, 30, 40 tokens, kept from the first (most relevant) on.
  const std::vector<int64_t> costs = {10, 20, 30, 40};
  // Gives 5, 15, 35, 65 and 105 for k from 0 to 4. It never falls as k grows, so there is a single
  // point where the budget stops being enough.
  auto cost = [&](size_t k) {
    int64_t sum = 5;  // the rest of the prompt
    for (size_t i = 0; i < k; ++i) sum += costs[i];
    return sum;
  };
  struct Case {
    int64_t budget;
    size_t want;
  };
  // Budget 105 equals the cost of all four and still fits, while 104 allows three. Budget 0 is
  // below even the 5 tokens of cost(0), and the answer is then 0 as well.
  const Case cases[] = {{1000, 4}, {105, 4}, {104, 3}, {65, 3}, {35, 2}, {15, 1}, {14, 0}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(MostThatFit(costs.size(), c.budget, cost), c.want);
  }
}

TEST(FitConversation, LeavesOutOldestTurnsWholeAndKeepsSystemAndQuestion) {
  std::string long_text(300, 'x');  // 100 tokens
  auto conversation = Turns({{"system", "rules"},
                             {"user", "q1 " + long_text},
                             {"assistant", "a1 " + long_text},
                             {"user", "q2 " + long_text},
                             {"assistant", "a2 " + long_text},
                             {"user", "last " + long_text}});
  const int64_t all = EstimateMessagesTokens(conversation);
  // The cost of the q1 and a1 pair, measured as a difference so that the budgets below hold
  // whatever overhead the estimate adds per message. The q2 and a2 pair has texts of the same
  // length.
  const int64_t turn = all - EstimateMessagesTokens(Turns({{"system", "rules"},
                                                           {"user", "q2 " + long_text},
                                                           {"assistant", "a2 " + long_text},
                                                           {"user", "last " + long_text}}));
  struct Case {
    std::string name;
    int64_t budget;
    size_t want_left_out;
    std::vector<std::string> want_first_words;
  };
  // One token too many removes a whole question with its answer, hence 2 messages and not 1. At
  // all - turn - 1 removing the first pair is still one token short, so the second goes too.
  const Case cases[] = {
      {"fits", all, 0, {"rules", "q1", "a1", "q2", "a2", "last"}},
      {"one turn over", all - 1, 2, {"rules", "q2", "a2", "last"}},
      {"two turns over", all - turn - 1, 4, {"rules", "last"}},
      {"nothing fits", 1, 4, {"rules", "last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto messages = conversation;
    EXPECT_EQ(FitConversation(messages, c.budget), c.want_left_out);
    std::vector<std::string> first_words;
    for (const std::string& content : Contents(messages))
      first_words.push_back(content.substr(0, content.find(' ')));
    EXPECT_EQ(first_words, c.want_first_words);
    // With four left out, just the system message and the last question remain. These stay even
    // when they exceed the budget, as with budget 1, so the bound is not checked there.
    if (c.want_left_out < 4) EXPECT_LE(EstimateMessagesTokens(messages), c.budget);
  }
}

TEST(FitConversation, ToolResultsLeaveWithTheirCall) {
  std::string long_text(300, 'x');
  auto messages = Turns({{"user", "q1"},
                         {"assistant", ""},
                         {"tool", "result " + long_text},
                         {"assistant", "a1"},
                         {"user", "q2"},
                         {"system", "late rule"},
                         {"assistant", "a2"},
                         {"user", "last"}});
  // Makes the empty assistant message a tool call, answered by the "tool" message after it. The q1
  // turn is thus four messages long and the q2 turn two, which gives the 6 below; the system
  // message inside the q2 turn stays.
  messages[1].Extra = Json::parse(R"({"tool_calls": [{"id": "1"}]})");
  // Room for the last turn and the late rule only.
  EXPECT_EQ(FitConversation(messages, 40), 6u);
  EXPECT_EQ(Contents(messages), (std::vector<std::string>{"late rule", "last"}));
}

TEST(PassagesLeftOut, LowestRankedAreNamedByFile) {
  std::vector<Chunk> chosen = {{"chunk_001", "/a.md", "", 0, 1},
                               {"chunk_002", "/b.md", "", 0, 1},
                               {"chunk_003", "/a.md", "", 1, 2},
                               {"chunk_001", "/c.md", "", 0, 1},
                               {"chunk_004", "/a.md", "", 2, 3}};
  // Keeps the first 2 of 5, so /a.md loses two of its three chosen passages and /c.md its single
  // one. /b.md lost nothing and gets no notice.
  auto notices = PassagesLeftOut(chosen, 2, 4096);
  std::string tail = " passages left out to fit the model's context window of 4096 tokens";
  EXPECT_EQ(notices, (std::vector<Notice>{{"/a.md", "2 of 3" + tail, NoticeKind::kLeftOut},
                                          {"/c.md", "1 of 1" + tail, NoticeKind::kLeftOut}}));
  EXPECT_TRUE(PassagesLeftOut(chosen, 5, 4096).empty());
}

}  // namespace
}  // namespace quirevo
