// The request pipeline: turns the messages of one chat request into the messages sent upstream.
// It finds the files and folders a conversation names, indexes what is new or changed, picks
// the chunks that matter to the latest question and puts them in front of the conversation.
// One ChatService serves every request; it is read-only after start and safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "llm/client.h"
#include "llm/model_window.h"
#include "model/chat.h"
#include "model/notice.h"
#include "model/store_records.h"
#include "service/citation.h"
#include "service/file_admission.h"
#include "service/index_failures.h"
#include "service/prompt_budget.h"
#include "store/storage_paths.h"

namespace quirevo {

// One file being indexed for a request: "queued", "converting", "segmenting", "summarising",
// "done" or "failed" (then with the reason).
struct FileProgress {
  std::string path;
  std::string state;
  std::string reason;
};

// What the pipeline is doing for one conversation, for anyone watching a slow request.
struct Progress {
  std::string step;         // e.g. "indexing", "retrieving", "answering"
  int64_t files_total = 0;  // files to index in this request
  int64_t files_done = 0;
  int64_t files_failed = 0;
  std::string current_file;    // the file most recently started, or the one reporting detail
  std::string current_detail;  // what the converter says it is doing there ("OCR page 3 of 12")
  std::vector<FileProgress> files;  // every file indexed in this request, in request order
  // The references the request could not use, all of them, once it is prepared (the answer's
  // header may list only the first).
  std::vector<Notice> notices;
};
// Told what the pipeline is doing for each conversation. Called from request threads and
// indexing workers at once: implementations lock.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // A request of the conversation begins its preparation.
  virtual void Start(const std::string& conversation_id) = 0;
  virtual void Set(const std::string& conversation_id, const Progress& progress) = 0;
  // The request's preparation has ended: prepared, failed or thrown.
  virtual void Finish(const std::string& conversation_id) = 0;
};

// Told of every progress of one request, on the thread that makes it (the request's or an
// indexing worker's): implementations lock.
using ProgressObserver = std::function<void(const Progress&)>;

// Told which folders conversations name, so that they are kept indexed between questions, and
// asked which of a conversation's folders are no longer kept so. Called from request threads at
// once: implementations lock.
class FolderWatchSink {
 public:
  virtual ~FolderWatchSink() = default;
  // Folders a question named (absolute, cleaned); those not watched yet are watched from now.
  virtual void FoldersNamed(const std::vector<std::string>& folders) = 0;
  // A notice for each of these folders that stopped being watched (deleted, unreadable), once per
  // conversation.
  virtual std::vector<Notice> NoticesFor(const std::string& conversation_id,
                                         const std::vector<std::string>& folders) = 0;
};

struct PreparedRequest {
  std::vector<ChatMessage> messages;  // sent upstream as they are
  std::vector<Chunk> sources;  // the chunks the context was built from (none on pass-through)
  // citations[i]: where sources[i] lies in its file's text; none when that text cannot be read.
  std::vector<std::optional<Citation>> citations;
  std::vector<Notice> notices;  // references that could not be used, with the reason
  std::string conversation_id;
};

// The pipeline's settings, read once at start.
struct ChatSettings {
  std::string DataDir;
  std::string MarkitdownCmd;
  int64_t ChunkTokens = 0;
  int64_t MaxRetrieve = 20;
  int64_t SmallFileSize = 15360;
  int64_t ConvertTimeout = 600;                 // seconds one document's conversion may take
  int64_t MaxFileBytes = kDefaultMaxFileBytes;  // larger texts are not indexed
  int64_t LibraryPromptBudget = 100000;         // bytes of file summaries per @all selection prompt
};

struct ChatService {
  ChatService(std::shared_ptr<const ::quirevo::Client> client, ChatSettings settings,
              std::shared_ptr<ProgressSink> progress = nullptr,
              std::shared_ptr<ModelWindows> windows = nullptr,
              std::shared_ptr<FolderWatchSink> watch = nullptr);

  // A service for work outside any request (keeping watched folders indexed): its model calls go
  // through client, its progress to progress; it shares this one's settings, failures and
  // windows, and tells no watcher of folders.
  std::shared_ptr<const ChatService> ForBackground(std::shared_ptr<const ::quirevo::Client> client,
                                                   std::shared_ptr<ProgressSink> progress) const;

  const std::shared_ptr<const ::quirevo::Client> Client;
  const ChatSettings Settings;
  const std::shared_ptr<ProgressSink> ProgressOut;  // optional
  // Shared with the request's bound copy: what failed stays failed for follow-ups until the file
  // changes. Has its own lock.
  const std::shared_ptr<IndexFailures> Failures;
  // The context windows of the models (optional): indexing and retrieval prompts of a request
  // are shaped for the window of Client's model.
  const std::shared_ptr<ModelWindows> Windows;
  // Told of the folders questions name (optional).
  const std::shared_ptr<FolderWatchSink> Watch;

  // Prepares the outgoing messages, reporting its progress from Start to Finish. Fails with "init
  // data dir: %w" or "build global outline: %w"; every other problem passes the conversation
  // through. Once stop is requested (its client has gone away) the model calls still in flight end
  // at once, files indexed completely are stored, and it fails with "request cancelled" (kind
  // kCancelled). The answer prompt fits the budget: passages are left out, lowest-ranked
  // first, then the oldest turns, each leaving-out with a notice. observe, when given, is told
  // of the request's progress as the conversation's record is.
  Result<PreparedRequest> ProcessRequest(const std::vector<Message>& messages,
                                         const std::string& conversation_header,
                                         const std::stop_token& stop = {},
                                         const AnswerBudget& budget = {},
                                         const ProgressObserver& observe = {}) const;

  void Report(const std::string& conversation_id, const Progress& progress) const {
    if (ProgressOut) ProgressOut->Set(conversation_id, progress);
    if (observe_) observe_(progress);
  }
  // The request is prepared: its record says so and keeps the references it could not use.
  void ReportAnswering(const std::string& conversation_id,
                       const std::vector<Notice>& notices) const {
    if (!ProgressOut) return;
    Progress answering{"answering"};
    answering.notices = notices;
    ProgressOut->Set(conversation_id, answering);
  }

  // The same service for one call from outside the chat pipeline (an agent's tool call): its
  // model calls end at once when stop is requested, its prompts fit the model's window, and its
  // progress goes to progress (nowhere when null).
  ChatService ForCall(const std::stop_token& stop, std::shared_ptr<ProgressSink> progress) const;

 private:
  // The same service whose model calls all go through the given client, reporting to progress
  // and, when bound to a request, to observe; the folders it names are watched through watch.
  ChatService(const ChatService& service, std::shared_ptr<const ::quirevo::Client> client,
              std::shared_ptr<ProgressSink> progress, std::shared_ptr<FolderWatchSink> watch,
              bool bound, ProgressObserver observe);
  // The client bound to stop and to its model's context window.
  std::shared_ptr<const ::quirevo::Client> BoundClient(const std::stop_token& stop) const;
  const bool bound_ = false;
  const ProgressObserver observe_;
};

// The client's messages, cleaned of their references and fitted to the budget (the oldest turns
// left out, with a notice): what goes upstream when the pipeline cannot prepare the request.
PreparedRequest PassThroughMessages(const std::vector<Message>& messages,
                                    const AnswerBudget& budget);

// The extra system message that tells the model which references it was not given, and what
// was left out to fit its context window.
std::string NoticeMessage(const std::vector<Notice>& notices);

// The conversation id: the header when given, else the first 6 hex digits of the MD5 of the
// first user message, else "default".
std::string ConversationID(const std::vector<Message>& messages, const std::string& header);

}  // namespace quirevo
