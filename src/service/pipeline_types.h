// What every stage of the request pipeline shares: its settings, the progress it reports and
// to whom, the watcher of the folders questions name, and the context of one request (its
// conversation, its stop token and where its progress goes), which is passed down explicitly.
// Plain data; the sinks lock on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "model/notice.h"
#include "service/converter.h"
#include "service/file_admission.h"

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

// Defaults of the pipeline's settings; the settings record (Config) takes them from here.
inline constexpr int64_t kDefaultMaxRetrieve = 20;
inline constexpr int64_t kDefaultSmallFileSize = 15360;  // bytes
// The bound on the file summaries one @all selection prompt carries (bytes).
inline constexpr int64_t kDefaultLibraryPromptBudget = 100000;

// The pipeline's settings, read once at start.
struct ChatSettings {
  std::string DataDir;
  std::string MarkitdownCmd;
  int64_t ChunkTokens = 0;
  int64_t MaxRetrieve = kDefaultMaxRetrieve;
  int64_t SmallFileSize = kDefaultSmallFileSize;
  // Seconds one document's conversion may take.
  int64_t ConvertTimeout = kDefaultConvertTimeout.count();
  int64_t MaxFileBytes = kDefaultMaxFileBytes;  // larger texts are not indexed
  // Bytes of file summaries per @all selection prompt.
  int64_t LibraryPromptBudget = kDefaultLibraryPromptBudget;
};

// One request (or one call from outside the chat pipeline) as every stage sees it. Once stop
// is requested the stages end their waits and model calls, keep what is finished and return.
struct RequestContext {
  std::string conversation_id;  // "" belongs to no stored conversation
  std::stop_token stop;
  std::shared_ptr<ProgressSink> progress;  // optional
  ProgressObserver observe;                // optional

  // Tells the sink and the observer what the request is doing.
  void Report(const Progress& now) const {
    if (progress) progress->Set(conversation_id, now);
    if (observe) observe(now);
  }
};

}  // namespace quirevo
