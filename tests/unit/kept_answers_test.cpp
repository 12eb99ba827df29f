// Kept answers: the record read from the stream of events, its saving, and the running, stopping
// and replacing of answers on their own threads.
#include "handler/kept_answers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>

#include "server_process.h"

namespace quirevo {
namespace {

using testing::TempDir;

// The events of an answer, as the relay writes them.
const std::string kEvents =
    ": indexing 1 of 2\n\n"
    ": X-Quirevo-Sources: W10\n\n"
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think \"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"reasoning\":\"more\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hello, \"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"wörld\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n"
    "data: [DONE]\n\n";

TEST(LiveAnswerTest, ReadsTheRecordFromEventsHoweverTheyAreCut) {
  TempDir dir;
  auto store = std::make_shared<const Store>(dir.path());
  // Cuts of one byte split the two bytes of "ö" and the blank lines between events, so Append has
  // to hold back an event until it is complete.
  for (size_t cut : {size_t{1}, size_t{7}, size_t{64}, kEvents.size()}) {
    SCOPED_TRACE(cut);
    LiveAnswer answer(store, "c1", AnswerRecord{});
    for (size_t at = 0; at < kEvents.size(); at += cut) answer.Append(kEvents.substr(at, cut));
    AnswerRecord r = answer.Snapshot();
    // The [DONE] event does not end the answer: the state stays at writing until Finish is called.
    EXPECT_EQ(r.state, kAnswerWriting);
    EXPECT_EQ(r.content, "Hello, wörld");
    // The two parts arrive under different keys, reasoning_content and reasoning, and are joined
    // in order.
    EXPECT_EQ(r.reasoning, "think more");
    EXPECT_EQ(r.usage["completion_tokens"], 3);
    EXPECT_TRUE(r.step.empty()) << "the step ends when the answer begins";
    // Whoever follows the stream gets it byte for byte.
    EXPECT_EQ(answer.ReadFrom(0, {}).bytes, kEvents);
  }
}

TEST(LiveAnswerTest, StepErrorAndEndAreKeptAndSaved) {
  TempDir dir;
  DataPaths paths = NewDataPaths(dir.path());
  LiveAnswer answer(std::make_shared<const Store>(dir.path()), "c1",
                    AnswerRecord{.answer_id = "a1", .question = "q?"});
  // A comment line sets the step but is no content, so the state remains preparing.
  answer.Append(": indexing 3 of 10\n\n");
  EXPECT_EQ(answer.Snapshot().step, "indexing 3 of 10");
  EXPECT_EQ(answer.Snapshot().state, kAnswerPreparing);
  answer.Append("data: {\"error\":{\"message\":\"upstream broke\",\"type\":\"x\"}}\n\n");
  EXPECT_EQ(answer.Snapshot().error, "upstream broke");
  // Set before Finish, so that the saved record read back below includes the lists.
  answer.SetLists(Json::array({{{"path", "/a.md"}}}), Json::array());
  answer.Finish(kAnswerFailed);
  // The position lies far beyond the bytes written; after the end such a reader must still be told
  // that the answer has ended.
  EXPECT_TRUE(answer.ReadFrom(1 << 20, {}).ended);
  auto saved = LoadAnswerRecord(paths, "c1");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(AnswerRecordJson(*saved), AnswerRecordJson(answer.Snapshot()));
  EXPECT_EQ(saved->answer_id, "a1");
  EXPECT_EQ(saved->sources[0]["path"], "/a.md");
}

// Work that writes one event, then waits to be stopped.
KeptAnswers::Work WritesThenWaits(std::latch& wrote) {
  // The latch is captured by reference and counted down once, before the wait. Each latch starts
  // at 1, so it serves a single run of the work.
  return [&wrote](LiveAnswer& answer, std::stop_token stop) {
    answer.Append("data: {\"choices\":[{\"delta\":{\"content\":\"part\"}}]}\n\n");
    wrote.count_down();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so only the stop request ends the wait. This overload with a
    // stop token exists on condition_variable_any, not on condition_variable.
    cv.wait(lock, stop, [] { return false; });
  };
}

TEST(KeptAnswersTest, StopAndANewerAnswerEndTheRunningOne) {
  TempDir dir;
  KeptAnswers kept(std::make_shared<const Store>(dir.path()));
  std::latch first_wrote(1);
  auto first = kept.Start("c1", AnswerRecord{.answer_id = "a1"}, WritesThenWaits(first_wrote));
  // Waits until the event has been appended; a stop before that could leave the content empty and
  // break the check for "part".
  first_wrote.wait();
  // Stopping a conversation without an answer returns false and leaves the running one alone.
  EXPECT_FALSE(kept.Stop("c-other"));
  // A newer answer for the conversation stops the earlier one.
  std::latch second_wrote(1);
  auto second = kept.Start("c1", AnswerRecord{.answer_id = "a2"}, WritesThenWaits(second_wrote));
  // Starting the second answer asks the first to stop, but the first ends on its own thread, so
  // the loop below waits until it has.
  second_wrote.wait();
  while (!first->Ended()) first->WaitForChange(first->Snapshot().version, std::chrono::seconds(1));
  EXPECT_EQ(first->Snapshot().state, kAnswerStopped);
  EXPECT_EQ(first->Snapshot().content, "part");
  EXPECT_EQ(kept.Latest("c1")->answer_id, "a2");
  EXPECT_TRUE(kept.Stop("c1"));
  // WaitForChange gets the version just seen and waits at most one second, after which Ended is
  // checked again. A change between the snapshot and the wait therefore is not lost.
  while (!second->Ended())
    second->WaitForChange(second->Snapshot().version, std::chrono::seconds(1));
  EXPECT_EQ(kept.Latest("c1")->state, kAnswerStopped);
  // The answer has already ended, so there is nothing left to stop.
  EXPECT_FALSE(kept.Stop("c1"));
}

TEST(KeptAnswersTest, SavedAnswerLeftRunningReadsAsInterrupted) {
  TempDir dir;
  DataPaths paths = NewDataPaths(dir.path());
  AnswerRecord left;
  left.state = kAnswerWriting;
  left.content = "half";
  ASSERT_TRUE(SaveAnswerRecord(paths, "c1", left));
  KeptAnswers kept(std::make_shared<const Store>(dir.path()));
  // The saved state says writing, but this new KeptAnswers has no thread for the answer. Latest
  // therefore reports it as interrupted and keeps the text written so far.
  auto latest = kept.Latest("c1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->state, kAnswerInterrupted);
  EXPECT_EQ(latest->content, "half");
  EXPECT_FALSE(latest->Running());
  EXPECT_EQ(kept.Latest("c2").error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace quirevo
