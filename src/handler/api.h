// The chat page's own JSON endpoints under /api/: a conversation's files and folders, the
// progress of a request being prepared, the library of indexed files and the text of a passage.
// They sit behind the same checks as the chat API; server/api_routes binds them to their paths.
// Safe on any thread.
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

// What the chat page's /api/ routes serve from, shared by them all.
struct PageApiServices {
  std::shared_ptr<const Store> store;
  std::shared_ptr<const ProgressBoard> progress;
  int64_t conversation_max_bytes = 0;  // largest saved conversation document
  int64_t upload_max_bytes = 0;        // largest uploaded file
  LibraryStates states;
  std::shared_ptr<KeptAnswers> answers;  // null: no kept answers' routes
};

// Each of the following answers one route; the route table (server/api_routes) binds it to its
// method and path and passes the path's parameter.

// GET /api/conversations/{id}: the conversation's files and folders.
void ServeConversationFiles(const Store& store, const std::string& id, httplib::Response& res);

// POST /api/conversations/{id}/remove {"path": "..."}: leaves a file or folder out of the
// conversation; answers with what remains.
void ServeFileRemoval(const Store& store, const std::string& id, const httplib::Request& req,
                      httplib::Response& res);

// GET /api/progress/{id}: the conversation's request in preparation, or step "idle".
void ServeProgress(const ProgressBoard& board, const std::string& id, httplib::Response& res);

// GET /api/files: every indexed file with its state ("indexed", "changed", "queued", "indexing"
// or "failed", with a reason where there is one), the files of watched folders waiting for
// their first indexing, and which folders are watched.
void ServeLibraryFiles(const Store& store, const LibraryStates& states, httplib::Response& res);

// GET /api/passage?path=&start=&end=: the text of an indexed file's passage (at most
// kMaxPassageBytes) with its citation.
void ServePassage(const Store& store, const httplib::Request& req, httplib::Response& res);

// GET /api/complete?prefix=[&hidden=1]: the entries of a folder for completing a path.
void ServeCompletions(const httplib::Request& req, httplib::Response& res);

// A method an /api/ route does not take: 405.
void RefuseApiMethod(httplib::Response& res);

// Every other path under /api/: 404 for a read, 405 for any other method.
void RefuseUnknownApiRoute(const httplib::Request& req, httplib::Response& res);

}  // namespace quirevo
