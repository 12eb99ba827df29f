// The chat page's own JSON endpoints under /api/: a conversation's files and folders, the
// progress of a request being prepared, the library of indexed files and the text of a passage.
// They sit behind the same checks as the chat API. Safe on any thread.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "handler/http_reply.h"
#include "service/chat_service.h"
#include "service/folder_watcher.h"
#include "util/thread_annotations.h"

namespace quirevo {

class KeptAnswers;

// The latest progress of each conversation's request in preparation, and the outcome of its
// last finished one (so the page can show which files failed after the answer has begun).
class ProgressBoard : public ProgressSink {
 public:
  // A new request for the conversation: forgets the previous request's record.
  void Start(const std::string& conversation_id) override;
  // A record without per-file states keeps those already reported for this request, so the
  // later steps do not wipe out which files failed.
  void Set(const std::string& conversation_id, const Progress& progress) override;
  // The request is prepared: its record stays, with step "done", until the conversation's next
  // request, among the latest kMaxFinished finished ones.
  void Finish(const std::string& conversation_id) override;
  // The conversation's progress, or nothing when it has no request in preparation or finished.
  std::optional<Progress> Get(const std::string& conversation_id) const;

  static constexpr size_t kMaxFinished = 256;
  // Most bytes of notice text (paths and reasons) one record keeps; the rest are counted in a
  // last entry with an empty path. Far more than any real request names.
  static constexpr size_t kMaxRecordNoticeBytes = size_t{256} * 1024;
  // Most bytes of notice text all records keep: past it, the oldest finished records give up
  // their notices, so a flood of requests naming made-up paths holds no memory for long.
  static constexpr size_t kMaxNoticeBytes = size_t{4} * 1024 * 1024;

 private:
  // Replaces the notices of one record, keeping the total count current.
  void SetNotices(Progress& record, std::vector<Notice> notices) REQUIRES(mutex_);

  mutable Mutex mutex_;
  std::map<std::string, Progress> board_ GUARDED_BY(mutex_);
  std::deque<std::string> finished_ GUARDED_BY(mutex_);  // oldest first
  size_t notice_bytes_ GUARDED_BY(mutex_) = 0;           // notice text held by all records
};

// Most entries /api/complete returns for one folder.
inline constexpr size_t kMaxCompletions = 200;

// Longest passage /api/passage returns.
inline constexpr int64_t kMaxPassageBytes = int64_t{256} * 1024;

// Where the library's files' states come from besides the registry (each optional).
struct LibraryStates {
  std::shared_ptr<const FolderWatcher> watcher;   // files waiting for or in background indexing
  std::shared_ptr<const IndexFailures> failures;  // files whose last indexing failed
};

// Serves GET /api/conversations/{id}, /api/progress/{id}, /api/files, /api/passage and
// /api/complete, POST /api/conversations/{id}/remove, /api/uploads (files up to
// upload_max_bytes) and /api/uploads/folders, and the saved conversations of
// handler/conversations.h (documents of at most conversation_max_bytes). /api/files gives each
// file its state ("indexed", "changed", "queued", "indexing" or "failed", with a reason where
// there is one), lists files of watched folders that are waiting for their first indexing, and
// says which folders are watched. With answers, also the kept answers' routes of
// handler/answer_routes.h.
HttpHandler ApiHandler(std::shared_ptr<const Store> store,
                       std::shared_ptr<const ProgressBoard> progress,
                       int64_t conversation_max_bytes, int64_t upload_max_bytes,
                       LibraryStates states = {}, std::shared_ptr<KeptAnswers> answers = nullptr);

}  // namespace quirevo
