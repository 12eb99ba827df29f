// Answers the chat page asked the server to keep: each runs on a thread of its own, so it is
// finished when the page goes away (a reload, a closed tab), and is written into a record of the
// conversation (in memory, and saved through store/answer_records at most once a second and
// when it ends). Whoever reads the answer follows it: the page's own request reads the events
// as the upstream sent them, a page that came back reads the record as it grows. Only an explicit
// stop, or a newer answer for the same conversation, ends one early. All methods are
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "llm/sse.h"
#include "store/answer_records.h"
#include "store/store.h"
#include "util/error.h"

namespace quirevo {

// One kept answer on its way: the stream of events its writer produced and the record read from
// them.
class LiveAnswer {
 public:
  LiveAnswer(std::shared_ptr<const Store> store, std::string conversation_id, AnswerRecord head);

  // Takes bytes of the event stream: data events add to the text, the reasoning, the usage or
  // the error; comments tell the step of the preparation.
  void Append(std::string_view events);
  // The sources and notices the answer was given (JSON lists).
  void SetLists(Json sources, Json notices);
  // Ends the answer in the given state (saved before anyone sees it); an error is kept only for a
  // failed one. Called by the answer's own thread, like Append and SetLists.
  void Finish(const std::string& state);

  // A copy of the record as it stands.
  AnswerRecord Snapshot() const;
  bool Ended() const;
  // Waits until the record's version passes after, the answer has ended or the time is up.
  void WaitForChange(int64_t after, std::chrono::milliseconds limit) const;

  // The stream's bytes from offset: waits until there are some, the answer has ended or stop is
  // requested. ended is set once nothing more will come.
  struct Piece {
    std::string bytes;
    bool ended = false;
  };
  Piece ReadFrom(size_t offset, std::stop_token stop) const;

  // The writer the answer's producer writes its events through; never reports a failure.
  StreamWriter Writer();

  // How the answer's head leaves the page's own request: as a stream (with the headers the
  // preparation gave it, when no step of indexing went ahead of it), or as the upstream's refusal
  // with its status, as any answer whose stream has not begun is refused.
  struct Head {
    std::optional<Error> refusal;
    std::string code;  // the refusal's code for the page
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Decides the head; only the first decision counts. Called by the answer's own thread.
  void DecideHead(Head head);
  // Waits until the head is decided, the answer has ended or stop is requested; the decision,
  // if one was made.
  std::optional<Head> WaitForHead(std::stop_token stop) const;

 private:
  void TakeLine(std::string_view line);
  void TakeEvent(const Json& event);
  // Saves the record when a save is due; called without the lock.
  void SaveSoon();
  // Saves the record now; called under save_mutex_.
  void Save(const AnswerRecord& record);

  const std::shared_ptr<const Store> store_;
  const std::string conversation_id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  AnswerRecord record_;
  std::string stream_;
  LineSplitter lines_;
  bool ended_ = false;
  std::optional<Head> head_;
  std::mutex save_mutex_;  // one save at a time, in order
  std::chrono::steady_clock::time_point saved_at_{};
};

class KeptAnswers {
 public:
  explicit KeptAnswers(std::shared_ptr<const Store> store);
  // Stops every answer still running and waits for their threads.
  ~KeptAnswers();
  KeptAnswers(const KeptAnswers&) = delete;
  KeptAnswers& operator=(const KeptAnswers&) = delete;

  // What produces an answer: writes its events to the answer's writer until done or stopped.
  using Work = std::function<void(LiveAnswer& answer, std::stop_token stop)>;

  // Most answers running at once: each holds threads and upstream calls that no connection
  // limits any more.
  static constexpr size_t kMaxRunning = 64;

  // Starts the conversation's answer on a thread of its own, stopping any earlier one of the
  // conversation. The answer ends as "stopped" when stop was requested, else "failed" when an
  // error event came, else "done". Returns null, starting nothing, when kMaxRunning answers of
  // other conversations run.
  std::shared_ptr<LiveAnswer> Start(const std::string& conversation_id, AnswerRecord head,
                                    Work work);

  // Requests the stop of the conversation's running answer; false when none runs.
  bool Stop(const std::string& conversation_id);

  // The conversation's answer being written by this process, if any is still held.
  std::shared_ptr<LiveAnswer> Find(const std::string& conversation_id) const;

  // The conversation's latest answer: the one in memory, else the saved one (a saved one left
  // running by an ended process reads as "interrupted"). Fails as LoadAnswerRecord does.
  Result<AnswerRecord> Latest(const std::string& conversation_id) const;

 private:
  struct Entry {
    std::shared_ptr<LiveAnswer> answer;
    std::jthread thread;
  };
  // Joins the threads of ended answers; called under mutex_.
  void ReapEnded();

  const std::shared_ptr<const Store> store_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> running_;
  std::vector<Entry> replaced_;  // stopped for a newer answer, not yet joined
};

}  // namespace quirevo
