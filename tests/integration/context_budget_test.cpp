// Prompts fit the model's context window, whatever kind of model server reports it, and what is
// left out to make them fit is told to the client and the model; a refusal for length becomes a
// clear error. The real binary against fakes of llama-server, vLLM and Ollama.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <set>

#include "fake_upstream.h"
#include "index_replies.h"
#include "server_process.h"
#include "server_test.h"
#include "service/prompt_budget.h"
#include "util/json.h"
#include "util/text.h"

namespace quirevo {
namespace {

using testing::ChatTurns;
using testing::ReceivedRequest;

std::vector<ChatMessage> MessagesOf(const ReceivedRequest& r) {
  std::vector<ChatMessage> out;
  for (const auto& m : r.json["messages"]) {
    out.push_back({m["role"].get<std::string>(), m["content"].get<std::string>(), {}, nullptr});
  }
  return out;
}

// A text of about 2.4 KB that names its file's topic in every sentence.
std::string TopicText(int topic) {
  std::string text;
  for (int i = 0; i < 50; ++i) {
    text += "Passage " + std::to_string(topic) + " talks about its own topic and no other. ";
  }
  return text;
}

class ContextBudgetTest : public testing::ServerTest {
 protected:
  // The conversation sent for the answer, the last one received.
  ReceivedRequest AnswerRequest() {
    auto requests = upstream_.Requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (!testing::IsInternalRequest(*it)) return *it;
    }
    ADD_FAILURE() << "no answer request";
    return {};
  }

  // Every request the fake received fits the window by the server's estimate: an answer with a
  // quarter of the window left for the reply, the pipeline's own prompts with the reply room
  // they keep.
  void ExpectAllFit(int64_t window) {
    for (const ReceivedRequest& r : upstream_.Requests()) {
      int64_t tokens = EstimateMessagesTokens(MessagesOf(r));
      int64_t reply =
          testing::IsInternalRequest(r) ? std::min<int64_t>(window / 4, 1024) : window / 4;
      EXPECT_LE(tokens + reply, window) << r.AllContent().substr(0, 200);
    }
  }

  // Asks about a folder of eight topic files, more than a small window holds.
  testing::ChatAnswer AskAboutFolder(bool stream) {
    for (int i = 1; i <= 8; ++i) dir_.Write("topics/t" + std::to_string(i) + ".txt", TopicText(i));
    return testing::PostChat(server_->port(), "c1",
                             {{"user", "@" + dir_.path() + "/topics/ what is said?"}}, stream);
  }

  // The answer's passages and its notices cover every file once: a file is either given or
  // named as left out.
  void ExpectEveryFileGivenOrLeftOut(const testing::ChatAnswer& got, int64_t window) {
    ASSERT_TRUE(got.has_notices) << got.body;
    Json notices = testing::DecodeNoticesHeader(got.notices);
    ASSERT_TRUE(notices.is_array()) << got.notices;
    std::set<std::string> left_out;
    std::string reason = "1 of 1 passages left out to fit the model's context window of " +
                         std::to_string(window) + " tokens";
    for (const Json& n : notices) {
      EXPECT_EQ(n["reason"], reason);
      left_out.insert(n["path"].get<std::string>());
    }
    std::string sent = AnswerRequest().AllContent();
    size_t given = 0;
    for (int i = 1; i <= 8; ++i) {
      std::string path = dir_.path() + "/topics/t" + std::to_string(i) + ".txt";
      bool in_prompt = sent.find("Passage " + std::to_string(i) + " talks") != std::string::npos;
      given += in_prompt ? 1 : 0;
      EXPECT_NE(in_prompt, left_out.contains(path)) << path;
      // The model is told what it was not given.
      if (!in_prompt) {
        EXPECT_NE(sent.find("- " + path + "：" + reason), std::string::npos);
      }
    }
    EXPECT_GT(given, 0u) << "the window holds some passages";
    EXPECT_LT(given, 8u) << "the window does not hold them all";
  }
};

// llama-server: the window comes from /props, asked once per model; passages are left out,
// lowest-ranked first, and every prompt fits.
TEST_F(ContextBudgetTest, LlamaServerWindowFromPropsLeavesOutPassages) {
  upstream_.SetProps({{"default_generation_settings", {{"n_ctx", 4096}}}});
  upstream_.SetContextLimit(4096);
  Start();
  testing::ChatAnswer got = AskAboutFolder(false);
  ASSERT_EQ(got.status, 200) << got.body;
  ExpectEveryFileGivenOrLeftOut(got, 4096);
  ExpectAllFit(4096);

  // The answering model ("m") and the indexing model were each asked for once.
  ASSERT_EQ(testing::PostChat(server_->port(), "c1", {{"user", "and more?"}}).status, 200);
  auto asked = upstream_.InfoRequests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/props"), 2) << FormatList(asked);
}

// vLLM, behind a base URL ending in /v1: the window is max_model_len of the model's entry in the
// model list; the streamed answer carries the notices too.
TEST_F(ContextBudgetTest, VllmWindowFromModelListHoldsForStreamedAnswers) {
  upstream_.SetModelList({{"object", "list"},
                          {"data",
                           {{{"id", "m"}, {"max_model_len", 3500}},
                            {{"id", "deepseek-v4-flash"}, {"max_model_len", 3500}}}}});
  upstream_.SetContextLimit(3500);
  server_ = testing::ServerAgainst(dir_, upstream_.base_url() + "/v1");
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  testing::ChatAnswer got = AskAboutFolder(true);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("data: [DONE]"), std::string::npos);
  ExpectEveryFileGivenOrLeftOut(got, 3500);
  ExpectAllFit(3500);
}

// Ollama: the window is the model's num_ctx from /api/show; a conversation longer than it loses
// its oldest turns, never the system prompt or the question.
TEST_F(ContextBudgetTest, OllamaWindowFromShowLeavesOutOldestTurns) {
  upstream_.SetShow({{"parameters", "num_ctx                        2048\nstop \"<|eot|>\""},
                     {"model_info", {{"llama.context_length", 131072}}}});
  upstream_.SetContextLimit(2048);
  Start();
  ChatTurns turns = {{"system", "be brief"}};
  for (int i = 0; i < 10; ++i) {
    turns.push_back({"user", "question " + std::to_string(i) + ": " + std::string(600, 'q')});
    turns.push_back({"assistant", "answer " + std::to_string(i) + ": " + std::string(600, 'a')});
  }
  turns.push_back({"user", "the last question"});
  testing::ChatAnswer got = testing::PostChat(server_->port(), "", turns);
  ASSERT_EQ(got.status, 200) << got.body;
  ExpectAllFit(2048);

  std::vector<ChatMessage> sent = MessagesOf(AnswerRequest());
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front().Content, "be brief");
  EXPECT_EQ(sent.back().Content, "the last question");
  // What stays is the newest turns, whole.
  size_t kept = sent.size() - 3;  // besides the system prompt, the note and the question
  ASSERT_EQ(kept % 2, 0u);
  ASSERT_LT(kept, 20u);
  for (size_t i = 0; i < kept; ++i) {
    const auto& [role, content] = turns[turns.size() - 1 - kept + i];
    EXPECT_EQ(sent[2 + i].Role, role);
    EXPECT_EQ(sent[2 + i].Content, content);
  }
  std::string reason = std::to_string(20 - kept) +
                       " earlier messages of the conversation left out to fit the model's "
                       "context window of 2048 tokens";
  EXPECT_EQ(testing::DecodeNoticesHeader(got.notices),
            Json::parse(R"([{"path":"","reason":")" + reason + R"("}])"));
  EXPECT_EQ(sent[1].Role, "system");
  EXPECT_NE(sent[1].Content.find("- " + reason), std::string::npos);
  auto asked = upstream_.InfoRequests();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/api/show"), 2) << FormatList(asked);
}

// A window smaller than a segmentation prompt: a large file is segmented in pieces that fit, so
// no prompt of its indexing is refused.
// A folder whose outline is far larger than a small window: the passage selection is asked in
// batches that each fit it.
TEST_F(ContextBudgetTest, SelectionPromptsOfALargeFolderFitASmallWindow) {
  upstream_.SetProps({{"default_generation_settings", {{"n_ctx", 2048}}}});
  upstream_.SetContextLimit(2048);
  for (int i = 0; i < 60; ++i) {
    dir_.Write("many/note-with-a-long-descriptive-name-" + std::to_string(i) + ".txt",
               "note " + std::to_string(i) + "\n");
  }
  Start();
  testing::ChatAnswer got = testing::PostChat(
      server_->port(), "c1", {{"user", "@" + dir_.path() + "/many/ what is noted?"}});
  ASSERT_EQ(got.status, 200) << got.body;
  size_t selections = 0;
  for (const ReceivedRequest& r : upstream_.Requests()) {
    if (r.Message("system").find("<outline>") != std::string::npos) ++selections;
  }
  EXPECT_GT(selections, 2u);
  ExpectAllFit(2048);
}

TEST_F(ContextBudgetTest, IndexingPromptsShrinkToASmallWindow) {
  upstream_.SetProps({{"default_generation_settings", {{"n_ctx", 2048}}}});
  upstream_.SetContextLimit(2048);
  std::string text;
  for (int i = 0; i < 800; ++i)
    text += "line " + std::to_string(i) + " of a long plain text file.\n";
  std::string big = dir_.Write("big.txt", text);
  Start();
  testing::ChatAnswer got =
      testing::PostChat(server_->port(), "c1", {{"user", "@" + big + " what is in it?"}});
  ASSERT_EQ(got.status, 200) << got.body;
  ExpectAllFit(2048);
  size_t segments = 0;
  for (const ReceivedRequest& r : upstream_.Requests()) segments += testing::IsSegmentRequest(r);
  EXPECT_GT(segments, 2u) << "a 30 KB segment would not fit";
  EXPECT_EQ(server_->Stderr().find("API error 400"), std::string::npos) << "no prompt refused";
}

// A window set too large: the model server refuses the prompt, and the client hears why and what
// to change, streamed or not. The window, once set, is never asked for.
TEST_F(ContextBudgetTest, RefusalForLengthBecomesAClearError) {
  upstream_.SetProps({{"default_generation_settings", {{"n_ctx", 1024}}}});
  upstream_.SetContextLimit(1024);
  Start({{"CONTEXT_TOKENS", "100000"}});
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    testing::ChatAnswer got = testing::PostChat(
        server_->port(), "", {{"user", "tell me about " + std::string(6000, 'x')}}, stream);
    EXPECT_EQ(got.status, 400);
    auto body = ParseJSON(got.body);
    ASSERT_TRUE(body) << got.body;
    const Json& error = (*body)["error"];
    EXPECT_EQ(error["code"], "context_length_exceeded");
    EXPECT_EQ(error["type"], "invalid_request_error");
    std::string message = error["message"].get<std::string>();
    EXPECT_NE(message.find("context window of 1024 tokens"), std::string::npos) << message;
    int64_t counted = testing::FakeUpstream::CountTokens(AnswerRequest());
    EXPECT_NE(message.find("about " + std::to_string(counted) + " tokens"), std::string::npos)
        << message;
    EXPECT_NE(message.find("CONTEXT_TOKENS"), std::string::npos) << message;
  }
  EXPECT_TRUE(upstream_.InfoRequests().empty());
}

}  // namespace
}  // namespace quirevo
