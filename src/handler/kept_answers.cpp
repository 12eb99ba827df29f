/*
 * Runs kept answers on threads of their own, so that they go on without their client, and lets
 * readers follow them live or fetch the saved record later. The work given to Start writes its
 * events through Writer; Append keeps the raw bytes for readers and parses the same bytes into the
 * record. Readers wait on one condition variable for the head, more bytes or a newer version, and
 * Finish saves the last record before it releases them. In an answer, mutex_ guards record and
 * stream while save_mutex_ orders the saves; where both are needed, save_mutex_ is taken first.
 */
#include "handler/kept_answers.h"

#include <exception>

#include "util/log.h"

namespace quirevo {
namespace {

using Clock = std::chrono::steady_clock;

// A running answer is saved at most this often; the last save is its end.
constexpr auto kSaveEvery = std::chrono::seconds(1);

// Wall-clock time, because these stamps are stored with the record; the pause between saves is
// measured on the steady clock, which never jumps.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text a delta carries under the given names (thinking models use either).
void AppendText(const Json& delta, std::initializer_list<const char*> names, std::string& out) {
  for (const char* name : names) {
    const Json* text = FindKey(delta, name);
    // The first name holding a string wins, so a delta that repeats its text under both names adds
    // it once; a null under the first name falls through to the second.
    if (text != nullptr && text->is_string()) {
      out += text->get_ref<const std::string&>();
      return;
    }
  }
}

}  // namespace

LiveAnswer::LiveAnswer(std::shared_ptr<const Store> store, std::string conversation_id,
                       AnswerRecord head)
    : store_(std::move(store)),
      conversation_id_(std::move(conversation_id)),
      record_(std::move(head)) {
  record_.started_ms = record_.updated_ms = NowMs();
}

// Runs with mutex_ held, by way of Append. An error event is read for its error alone.
void LiveAnswer::TakeEvent(const Json& event) {
  if (!event.is_object()) return;
  if (const Json* error = FindKey(event, "error"); error != nullptr) {
    const Json* message = error->is_object() ? FindKey(*error, "message") : nullptr;
    // An error without a message string is kept as its JSON text, so {"code":500} still leaves
    // something to show.
    record_.error = message != nullptr && message->is_string() ? message->get<std::string>()
                                                               : WriteJSON(*error);
    return;
  }
  // Read before the choices, since the chunk that reports usage may come with an empty choices
  // list, which returns below.
  if (const Json* usage = FindKey(event, "usage"); usage != nullptr && usage->is_object()) {
    record_.usage = *usage;
  }
  const Json* choices = FindKey(event, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const Json* delta = (*choices)[0].is_object() ? FindKey((*choices)[0], "delta") : nullptr;
  if (delta == nullptr || !delta->is_object()) return;
  AppendText(*delta, {"content"}, record_.content);
  AppendText(*delta, {"reasoning_content", "reasoning"}, record_.reasoning);
}

void LiveAnswer::TakeLine(std::string_view line) {
  if (line.starts_with("data: ")) {
    std::string_view payload = line.substr(6);
    // The end marker leaves the state alone; Finish sets the final one once the work has returned.
    if (payload == "[DONE]") return;
    record_.state = kAnswerWriting;
    record_.step.clear();
    if (auto event = ParseJSON(payload)) TakeEvent(*event);
    return;
  }
  // A comment that is not a list the head could not carry tells where the preparation stands.
  if (line.starts_with(": ") && !line.starts_with(": X-Quirevo-")) {
    record_.step = std::string(line.substr(2));
  }
}

void LiveAnswer::Append(std::string_view events) {
  {
    std::lock_guard lock(mutex_);
    stream_.append(events);
    lines_.Feed(events, [this](std::string_view line) {
      TakeLine(line);
      return true;
    });
    record_.updated_ms = NowMs();
    // Raised under the same lock as the text, so a reader that compares versions cannot miss a
    // change.
    ++record_.version;
  }
  changed_.notify_all();
  // Must come after the lock is released: SaveSoon takes a Snapshot, which locks mutex_ again.
  SaveSoon();
}

// Does not save by itself; the lists reach the store with the next save, at the latest in Finish.
void LiveAnswer::SetLists(Json sources, Json notices) {
  {
    std::lock_guard lock(mutex_);
    record_.sources = std::move(sources);
    record_.notices = std::move(notices);
    ++record_.version;
  }
  changed_.notify_all();
}

void LiveAnswer::Finish(const std::string& state) {
  AnswerRecord last = Snapshot();
  last.state = state;
  last.step.clear();
  // An answer that was stopped after an error event therefore ends without an error text.
  if (state != kAnswerFailed) last.error.clear();
  last.updated_ms = NowMs();
  ++last.version;
  // Whoever sees the end finds the record saved as it ended. Only the answer's own thread
  // changes the record, so nothing is lost in between.
  {
    std::lock_guard save_lock(save_mutex_);
    Save(last);
  }
  {
    std::lock_guard lock(mutex_);
    record_ = std::move(last);
    ended_ = true;
  }
  changed_.notify_all();
}

AnswerRecord LiveAnswer::Snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

bool LiveAnswer::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void LiveAnswer::WaitForChange(int64_t after, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Returns nothing to tell a change from a timeout, so the caller compares versions in a fresh
  // Snapshot.
  changed_.wait_for(lock, limit, [&] { return ended_ || record_.version > after; });
}

LiveAnswer::Piece LiveAnswer::ReadFrom(size_t offset, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, std::move(stop), [&] { return ended_ || stream_.size() > offset; });
  Piece piece;
  if (stream_.size() > offset) piece.bytes = stream_.substr(offset);
  // The end is reported only with the last bytes. With 100 bytes in an ended stream, offset 60
  // gives 40 bytes and ended, as 60 + 40 reaches 100. A stop request while waiting gives an empty
  // piece that is not ended.
  piece.ended = ended_ && offset + piece.bytes.size() >= stream_.size();
  return piece;
}

void LiveAnswer::DecideHead(Head head) {
  {
    std::lock_guard lock(mutex_);
    // The first head stands; later calls change nothing.
    if (head_) return;
    head_ = std::move(head);
  }
  changed_.notify_all();
}

std::optional<LiveAnswer::Head> LiveAnswer::WaitForHead(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // Waiting for the end too frees readers of an answer that finished without a head; they get
  // nullopt, as after a stop request.
  changed_.wait(lock, std::move(stop), [&] { return ended_ || head_.has_value(); });
  return head_;
}

StreamWriter LiveAnswer::Writer() {
  // Holds a bare pointer, so the answer must outlive the writer. It reports success even when
  // nobody is reading, which keeps the work going.
  return StreamWriter{[this](std::string_view data) {
                        Append(data);
                        return true;
                      },
                      {}};
}

void LiveAnswer::SaveSoon() {
  std::lock_guard save_lock(save_mutex_);
  if (Clock::now() - saved_at_ < kSaveEvery) return;
  // Set before saving, so a failed save also waits out the full interval before the next try.
  saved_at_ = Clock::now();
  Save(Snapshot());
}

void LiveAnswer::Save(const AnswerRecord& record) {
  if (Status saved = store_->SaveAnswer(conversation_id_, record); !saved) {
    Logf("keep answer [{}]: {}", conversation_id_, saved.error().message);
  }
}

KeptAnswers::KeptAnswers(std::shared_ptr<const Store> store) : store_(std::move(store)) {}

KeptAnswers::~KeptAnswers() {
  std::lock_guard lock(mutex_);
  // A jthread asks its work to stop before it joins.
  running_.clear();
  // Clearing joins the threads with the lock held, so work that called back into this object would
  // block here for good.
  replaced_.clear();
}

void KeptAnswers::ReapEnded() {
  // The caller holds mutex_. Erasing joins the thread, which is short because Ended turns true in
  // its last step.
  std::erase_if(running_, [](const auto& item) { return item.second.answer->Ended(); });
  std::erase_if(replaced_, [](const Entry& e) { return e.answer->Ended(); });
}

std::shared_ptr<LiveAnswer> KeptAnswers::Start(const std::string& conversation_id,
                                               AnswerRecord head, Work work) {
  std::lock_guard lock(mutex_);
  ReapEnded();
  // Replaced answers count until they have ended. A conversation with a running answer may start
  // another even at the limit, since its earlier one is told to stop.
  if (running_.size() + replaced_.size() >= kMaxRunning && !running_.contains(conversation_id)) {
    return nullptr;
  }
  auto answer = std::make_shared<LiveAnswer>(store_, conversation_id, std::move(head));
  if (auto earlier = running_.find(conversation_id); earlier != running_.end()) {
    earlier->second.thread.request_stop();
    // Set aside rather than destroyed, because destroying it would join the thread here and hold
    // up the new answer.
    replaced_.push_back(std::move(earlier->second));
    running_.erase(earlier);
  }
  // The thread shares ownership of the answer, so it stays valid for readers and for the work even
  // after its entry is gone.
  std::jthread thread([answer, work = std::move(work)](const std::stop_token& stop) {
    std::string state = kAnswerDone;
    try {
      work(*answer, stop);
    } catch (const std::exception& e) {
      Logf("[PANIC] kept answer: {}", e.what());
      StreamWriter writer = answer->Writer();
      // Sent as an ordinary event, so readers see it and TakeEvent records the error that makes
      // the state below failed.
      WriteErrorEvent(writer, Error{"internal server error"});
    }
    // Checked first: an answer that was told to stop counts as stopped even if its work also
    // reported an error.
    if (stop.stop_requested()) {
      state = kAnswerStopped;
    } else if (!answer->Snapshot().error.empty()) {
      state = kAnswerFailed;
    }
    answer->Finish(state);
  });
  running_.emplace(conversation_id, Entry{answer, std::move(thread)});
  return answer;
}

bool KeptAnswers::Stop(const std::string& conversation_id) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(conversation_id);
  // An ended answer stays listed until the next Start clears it, so being found is not enough.
  if (it == running_.end() || it->second.answer->Ended()) return false;
  it->second.thread.request_stop();
  return true;
}

std::shared_ptr<LiveAnswer> KeptAnswers::Find(const std::string& conversation_id) const {
  std::lock_guard lock(mutex_);
  auto it = running_.find(conversation_id);
  return it == running_.end() ? nullptr : it->second.answer;
}

Result<AnswerRecord> KeptAnswers::Latest(const std::string& conversation_id) const {
  if (auto live = Find(conversation_id)) return live->Snapshot();
  auto saved = QUIREVO_TRY(store_->LoadAnswer(conversation_id));
  // A record saved as running with no live answer behind it never reached Finish, for example
  // because the process ended. Only the returned copy is changed, not the stored one.
  if (saved.Running()) saved.state = kAnswerInterrupted;
  return saved;
}

}  // namespace quirevo
