// Steps 5 to 7 of the request pipeline: file selection, parallel indexing and storing.
#include "service/indexing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "llm/call_limit.h"
#include "service/chunker.h"
#include "service/file_kind.h"
#include "service/file_listing.h"
#include "service/incremental.h"
#include "service/index_check.h"
#include "service/outline.h"
#include "service/path_extractor.h"
#include "service/store_exclusion.h"
#include "store/chat_files.h"
#include "store/filelock.h"
#include "store/global_index.h"
#include "store/outline_files.h"
#include "store/record_commit.h"
#include "store/registry.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/time_text.h"

namespace quirevo {
namespace {

// A worker waits for a file that another request or process is indexing as long as that one
// lives and works on it (an hour at most), unless its own request is cancelled.
constexpr int kIndexLockWaitMs = 100;
constexpr int kIndexLockAttempts = 60 * 60 * 1000 / kIndexLockWaitMs;

// What one indexing call works with: the indexer's parts and the request's context.
struct Job {
  const Client& client;
  const ChatSettings& settings;
  const Store& store;
  IndexFailures& failures;
  FolderWatchSink* watch;
  const RequestContext& request;
};

struct fileTask {
  std::string filePath;
  std::optional<FileSnapshot> before;  // the file as it was read; the registry entry says this
  bool changed_while_indexed = false;  // changed again during the second indexing too
  std::vector<Chunk> chunks;
  std::vector<ChunkMeta> metas;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<std::string> IDs(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  for (const Chunk& c : chunks) ids.push_back(c.ID);
  return ids;
}

std::vector<Chunk> OutlineChunks(const std::string& path, const std::vector<ChunkMeta>& metas) {
  std::vector<Chunk> out;
  out.reserve(metas.size());
  for (const ChunkMeta& m : metas) out.push_back({m.ID, path, m.Summary, m.StartByte, m.EndByte});
  return out;
}

struct Selection {
  std::vector<std::string> to_process;
  std::vector<std::string> unchanged;
  std::vector<std::string> folders;  // referenced folders, for the conversation
};

// The conversation's earlier files and folders are tested again at every question, so that an
// answer never quotes a file's old text: a file changed since it was indexed, or whose records
// no longer match it, is updated first (one status read when it is unchanged and its records
// were found matching before), and files new in the conversation's folders are indexed too.
// Files already considered for this request's own references are skipped.
// A file that failed is tried again once it changes; while it has not, a registered one is
// reported again (its old records are not to be used) and a new one stays out of the answer.
// Selects one of the conversation's files for indexing when it is new or changed and has not
// failed as it is now.
// True when the file failed as it is now: it stays out of the answer, with its notice (marked as
// shown before when this conversation was told already).
bool StillFailed(IndexFailures& failures, const std::string& conversation_id,
                 const std::string& file, std::vector<Notice>& notices) {
  auto reason = failures.FailedAsItIs(file);
  if (!reason) return false;
  notices.push_back(
      Notice{file, *reason, NoticeKind::kUnusable, !failures.FirstShownIn(file, conversation_id)});
  return true;
}

void TestConversationFile(const Store& store, const std::string& conversation_id,
                          const std::string& file, const FileRegistry& registry,
                          IndexFailures& failures, Selection& s, std::vector<Notice>& notices) {
  auto entry = registry.Files.find(file);
  bool registered = entry != registry.Files.end();
  if (registered && !IsFileChanged(file, entry->second) &&
      RecordsBelongToEntry(store, file, entry->second)) {
    return;
  }
  if (StillFailed(failures, conversation_id, file, notices)) return;
  Logf("[Step 5] 对话文件{}: {}", registered ? "已变更，增量更新" : "新增", LogText(file));
  s.to_process.push_back(file);
}

void SelectChangedConversationFiles(const Store& store, const std::string& conversation_id,
                                    const Result<ChatFiles>& chat, const FileRegistry& registry,
                                    const StoreExclusion& exclusion, IndexFailures& failures,
                                    const RemovedPaths& removed,
                                    std::unordered_set<std::string>& considered, Selection& s,
                                    std::vector<Notice>& notices) {
  if (!chat) return;
  auto test = [&](const std::string& file) {
    if (removed.Excludes(file)) return;
    if (considered.insert(file).second) {
      TestConversationFile(store, conversation_id, file, registry, failures, s, notices);
    }
  };
  auto listed =
      [](const std::optional<std::vector<std::string>>& named) -> const std::vector<std::string>& {
    static const std::vector<std::string> kNone;
    if (!named.has_value()) return kNone;
    return *named;
  };
  for (const std::string& folder : listed(chat->Folders)) {
    for (const std::string& file : ListFiles(folder, &exclusion)) test(file);
  }
  // Files the conversation holds by name stay, also under a removed folder: they were named
  // again since.
  for (const std::string& file : listed(chat->Files)) {
    if (considered.insert(file).second) {
      TestConversationFile(store, conversation_id, file, registry, failures, s, notices);
    }
  }
}

// The files a reference names: the file itself, or the indexable files of a folder (which is
// kept for the conversation). A reference that cannot be used names none and gets a notice.
std::vector<std::string> FilesOfReference(const std::string& ref, const StoreExclusion& exclusion,
                                          Selection& s, std::vector<Notice>& notices) {
  ResolvedPath resolved = ResolvePath(ref);
  if (resolved.path.empty()) {
    AddNotice(notices, ref, resolved.problem);
    return {};
  }
  if (std::string refused = exclusion.RefusalReason(resolved.path); !refused.empty()) {
    AddNotice(notices, resolved.path, refused);
    return {};
  }
  if (!resolved.problem.empty()) {
    AddNotice(notices, resolved.path, resolved.problem);
    return {};
  }
  if (!resolved.is_dir) {
    FileKind kind = KindOfFile(resolved.path);
    if (kind == FileKind::kArchive || kind == FileKind::kBinary) {
      AddNotice(notices, resolved.path, NotReadableReason(kind));
      return {};
    }
    return {resolved.path};
  }
  FolderSkips skipped;
  std::vector<std::string> files = ListFiles(resolved.path, &exclusion, &skipped);
  Logf("[Step 5] 目录解析: {} → {} 个文件", resolved.path, files.size());
  s.folders.push_back(resolved.path);
  if (files.empty()) AddNotice(notices, resolved.path, "no indexable files in this folder");
  AddSkipNotices(resolved.path, skipped, notices);
  return files;
}

// A file the request names is used as indexed when it is unchanged and its records belong to
// its registry entry; otherwise it is indexed (again), unless it failed as it is now. The
// messages of a conversation name its files and folders again at every question: naming a file
// again is no reason to convert it again.
void SelectNamedFile(const Store& store, const std::string& conversation_id,
                     const FileRegistry& registry, IndexFailures& failures, const std::string& file,
                     Selection& s, std::vector<Notice>& notices) {
  auto entry = registry.Files.find(file);
  if (entry != registry.Files.end() && !IsFileChanged(file, entry->second)) {
    if (RecordsBelongToEntry(store, file, entry->second)) {
      s.unchanged.push_back(file);
      return;
    }
    if (StillFailed(failures, conversation_id, file, notices)) return;
    Logf("[Step 5] 索引记录与注册表不符，重新索引: {}", file);
  } else if (StillFailed(failures, conversation_id, file, notices)) {
    return;
  }
  if (entry != registry.Files.end()) Logf("[Step 5] 文件已变更，增量更新: {}", file);
  s.to_process.push_back(file);
}

// One line for all the references of a request that could not be used, however many it names:
// a body full of made-up paths must not grow the log with it. Their notices start at first.
void LogUnusableReferences(const std::vector<Notice>& notices, size_t first) {
  if (notices.size() <= first) return;
  Logf("[Step 5] 无法使用的引用 {} 个, 首个: {} ({})", notices.size() - first,
       LogText(notices[first].path), notices[first].reason);
}

// Step 5.
Selection SelectFiles(const Job& job, const Store& store, const std::string& conversation_id,
                      const Result<ChatFiles>& chat, const std::vector<std::string>& refs,
                      bool has_all, const FileRegistry& registry, const RemovedPaths& removed,
                      std::vector<Notice>& notices) {
  Selection s;
  StoreExclusion exclusion(store);
  std::unordered_set<std::string> considered;
  const size_t first_unusable = notices.size();
  IndexFailures& failures = job.failures;
  for (const std::string& ref : refs) {
    for (const std::string& file : FilesOfReference(ref, exclusion, s, notices)) {
      if (removed.Excludes(file)) continue;  // a named folder's file the user removed
      if (considered.insert(file).second) {
        SelectNamedFile(store, conversation_id, registry, failures, file, s, notices);
      }
    }
  }
  LogUnusableReferences(notices, first_unusable);
  SelectChangedConversationFiles(store, conversation_id, chat, registry, exclusion, failures,
                                 removed, considered, s, notices);
  if (has_all) {
    std::unordered_set<std::string_view> known;
    if (chat) {
      if (const auto& files = chat->Files) known.insert(files->begin(), files->end());
    }
    for (const auto& [path, entry] : registry.Files) {
      if (!known.contains(path) && !removed.Excludes(path)) s.unchanged.push_back(path);
    }
  }
  Logf("[Step 5] 文件清单: 待处理={}, 跳过(未变更)={}", s.to_process.size(), s.unchanged.size());
  for (const std::string& p : s.to_process) Debugf("[Step 5]   待处理: {}", p);
  return s;
}

// True when the record holds every one of the files and folders already.
bool AlreadyInChat(const ChatFiles& chat, const std::vector<std::string>& files,
                   const std::vector<std::string>& folders) {
  auto holds = [](const std::optional<std::vector<std::string>>& items,
                  const std::vector<std::string>& wanted) {
    if (wanted.empty()) return true;
    if (!items) return false;
    std::unordered_set<std::string_view> present(items->begin(), items->end());
    return std::ranges::all_of(wanted, [&](const std::string& w) { return present.contains(w); });
  };
  return holds(chat.Files, files) && holds(chat.Folders, folders);
}

// Indexes a file once: incrementally when it is registered, else from scratch. A file that needs
// more memory than there is, or throws, fails alone; the request goes on.
Result<IndexResult> IndexOnce(const Job& job, const std::string& path,
                              const DocumentConverter& converter, bool registered,
                              const StageReporter& stage) {
  try {
    if (registered) {
      return IncrementalUpdateFile(job.client, job.store, path, converter,
                                   job.settings.SmallFileSize, stage);
    }
    return ProcessFile(job.client, job.store, path, converter, job.settings.SmallFileSize,
                       Outline{}, stage);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory while indexing");
  } catch (const std::exception& e) {
    return Failf("indexing failed: {}", e.what());
  }
}

// Indexes task.filePath inside its lock. The registry entry must describe the text that was
// indexed, so the file is noted (task.before) before it is read; a file that changed meanwhile
// is indexed once more.
Result<IndexResult> IndexNoted(const Job& job, const DocumentConverter& converter, bool registered,
                               const StageReporter& stage, fileTask& task) {
  const std::string& path = task.filePath;
  Result<IndexResult> result = Fail("not run");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A file far beyond the size limit is refused by indexing without being read; its digest
    // would read it whole (a sparse 100 GiB file takes minutes).
    std::error_code size_error;
    auto bytes = std::filesystem::file_size(path, size_error);
    bool oversized = !size_error && bytes > static_cast<uintmax_t>(job.settings.MaxFileBytes);
    auto snapshot = oversized ? Result<FileSnapshot>(Fail("too large")) : SnapshotFile(path);
    task.before = snapshot ? std::optional(std::move(*snapshot)) : std::nullopt;
    result = IndexOnce(job, path, converter, registered, stage);
    task.changed_while_indexed = result && task.before && ChangedSince(path, *task.before);
    if (!task.changed_while_indexed) break;
    Logf("[Step 6]   文件在索引期间被修改: {}", path);
  }
  return result;
}

// The request's progress, changed by its workers and reported after every change.
class ProgressBoard {
 public:
  ProgressBoard(const Job& job, const std::vector<std::string>& files, Progress& progress)
      : job_(job), progress_(&progress) {
    MutexLock lock(mutex_);
    *progress_ = Progress{"indexing", static_cast<int64_t>(files.size()), 0, 0, ""};
    for (const std::string& f : files) progress_->files.push_back({f, "queued", ""});
    job_.request.Report(*progress_);
  }

  void Stage(size_t i, std::string_view state) {
    MutexLock lock(mutex_);
    progress_->current_file = progress_->files[i].path;
    progress_->current_detail.clear();
    progress_->files[i].state = state;
    job_.request.Report(*progress_);
  }
  void Detail(size_t i, std::string_view detail) {
    MutexLock lock(mutex_);
    progress_->current_file = progress_->files[i].path;
    progress_->current_detail = std::string(detail);
    job_.request.Report(*progress_);
  }
  // The file is indexed; what remains is its summary and storing.
  void Indexed(size_t i) {
    MutexLock lock(mutex_);
    if (progress_->current_file == progress_->files[i].path) progress_->current_detail.clear();
    progress_->files[i].state = "summarising";
    job_.request.Report(*progress_);
  }
  // The worker is done with the file: done (stored, or nothing to store) or failed.
  void Finished(size_t i, bool done, const std::string& reason) {
    MutexLock lock(mutex_);
    FileProgress& state = progress_->files[i];
    if (progress_->current_file == state.path) progress_->current_detail.clear();
    (done ? progress_->files_done : progress_->files_failed) += 1;
    state.state = done ? "done" : "failed";
    state.reason = done ? "" : reason;
    job_.request.Report(*progress_);
  }

 private:
  const Job& job_;
  Mutex mutex_;
  Progress* const progress_ PT_GUARDED_BY(mutex_);
};

// What became of one file of the request.
struct FileOutcome {
  std::string path;
  std::optional<FileEntry> entry;      // set when the registry names the file's stored records
  std::optional<std::string> problem;  // why the file is left out (its notice)
  bool remember = false;               // the problem stays until the file changes
};

FileOutcome Problem(const std::string& path, std::string reason, bool remember) {
  return FileOutcome{path, std::nullopt, std::move(reason), remember};
}

// What the workers of one request share.
struct Workers {
  const Job& job;
  const std::vector<std::string>& files;
  const FileRegistry& registry;  // as the request read it
  ProgressBoard& board;
};

// The entry of a file that another request or process indexed and stored while this one waited
// for the file's lock: files.json as it is now names the file unchanged, with records that
// belong to that entry.
std::optional<FileEntry> StoredMeanwhile(const Store& store, const std::string& path) {
  auto registry = store.Registry();
  if (!registry) return std::nullopt;
  auto entry = (*registry)->Files.find(path);
  if (entry == (*registry)->Files.end() || IsFileChanged(path, entry->second) ||
      !RecordsBelongToEntry(store, path, entry->second)) {
    return std::nullopt;
  }
  return entry->second;
}

// The file's summary from its outline; a textual one when the model gives none.
std::string SummaryOf(const Job& job, const fileTask& task) {
  const std::string& path = task.filePath;
  Debugf("[Step 7]   组装: {} → chunks {}", path, FormatList(IDs(task.chunks)));
  auto made = GenerateFileSummary(job.client, OutlineChunks(path, task.metas));
  std::string summary;
  if (made) {
    summary = std::move(*made);
  } else {
    Logf("generate summary: {}", made.error().message);
    summary = "文件 " + path + " 的内容";
  }
  Logf("[Step 7]   摘要: {} → {}", path, summary);
  return summary;
}

// The registry entry of a file whose records are stored.
FileEntry EntryFor(const fileTask& task, const std::string& summary) {
  FileEntry entry;
  if (task.before) {
    entry.Hash = task.before->hash;
    // A file that kept changing is stored with a time that matches no file, so the next
    // request compares digests and indexes the file again.
    entry.ModTime = task.changed_while_indexed ? "" : task.before->mod_time;
    entry.Size = task.before->size;
  }
  entry.ProcessedAt = NowRfc3339();
  entry.ChunkCount = static_cast<int64_t>(task.metas.size());
  entry.Summary = summary;
  return entry;
}

// One log line per commit, by the request whose worker led it.
void LogCommit(const StoredFile& stored) {
  if (!stored.led_commit) return;
  if (*stored.led_commit) {
    Logf("[Step 7] 注册表已更新: {} 个文件", **stored.led_commit);
  } else {
    // The records are stored; the next question sees the files as not indexed and indexes
    // them again.
    Logf("[Step 7][Error] 注册表写入失败: {}", stored.led_commit->error().message);
  }
}

// Stores the file's chunks.json, outline and summary, then its registry entry (the registry
// never names records that are not on disk). Without its chunks.json the file is not
// registered: it is indexed again on a later request.
FileOutcome StoreFile(const Job& job, const fileTask& task, const std::string& summary) {
  const std::string& path = task.filePath;
  FileRecords records{path, ChunksFile{path, task.metas}, std::nullopt,
                      FormatFileSummary(path, summary), EntryFor(task, summary)};
  if (!task.metas.empty()) records.outline = FormatOutline(OutlineChunks(path, task.metas));
  FileEntry entry = records.entry;
  StoredFile stored = job.store.CommitFile(std::move(records));
  LogCommit(stored);
  if (!stored.outline) Logf("write per-file outline: {}", stored.outline.error().message);
  if (!stored.summary) Logf("write per-file summary: {}", stored.summary.error().message);
  if (!stored.chunks_json) {
    std::string reason = "write chunks.json: " + stored.chunks_json.error().message;
    LogLine(reason);
    return Problem(path, std::move(reason), false);
  }
  job.failures.Forget(path);
  return FileOutcome{path, std::move(entry), std::nullopt, false};
}

// Indexes file i and stores the result, inside the file's lock: the file's registry entry is
// committed before the lock is released, so a request or process that waited for the lock finds
// the file stored and uses it as it is.
FileOutcome IndexAndStore(const Workers& w, size_t i, fileTask& task) {
  const std::string& path = task.filePath;
  const Job& job = w.job;
  if (auto entry = StoredMeanwhile(job.store, path)) {
    Logf("[Step 6]   文件已由其他请求索引，使用已存记录: {}", path);
    return FileOutcome{path, std::move(entry), std::nullopt, false};
  }
  DocumentConverter converter(job.settings.MarkitdownCmd);
  converter.timeout_seconds = job.settings.ConvertTimeout;
  converter.max_output_bytes = job.settings.MaxFileBytes;
  converter.on_progress = [&](std::string_view detail) { w.board.Detail(i, detail); };
  auto stage = [&](std::string_view state) { w.board.Stage(i, state); };
  auto started = std::chrono::steady_clock::now();
  Result<IndexResult> result =
      IndexNoted(job, converter, w.registry.Files.contains(path), stage, task);
  // Calls of this file may have been cut short; its records would be incomplete.
  if (job.request.stop.stop_requested()) result = Fail("request cancelled");
  if (!result) {
    Logf("[Step 6]   文件处理失败 [{}]: {} ({:.1f}s)", path, result.error().message,
         SecondsSince(started));
    return Problem(path, result.error().message, true);
  }
  task.chunks = std::move(result->chunks);
  task.metas = std::move(result->metas);
  Logf("[Step 6]   文件处理完成 [{}]: {} chunks {} ({:.1f}s)", path, task.chunks.size(),
       FormatList(IDs(task.chunks)), SecondsSince(started));
  // Nothing to summarise or store (an empty file).
  if (task.chunks.empty()) return Problem(path, "no text to index", true);
  w.board.Indexed(i);
  return StoreFile(job, task, SummaryOf(job, task));
}

// The worker of file i: waits for the file's lock as long as its holder lives (another request
// or process indexing the same file), then indexes and stores it unless the holder stored it.
FileOutcome IndexFile(const Workers& w, size_t i) {
  const std::string& path = w.files[i];
  w.board.Stage(i, "converting");
  fileTask task{path};
  FileOutcome outcome{path};
  LockTiming wait{kIndexLockAttempts, kIndexLockWaitMs, w.job.request.stop};
  Status locked = w.job.store.WithFileLock(
      path,
      [&]() -> Status {
        outcome = IndexAndStore(w, i, task);
        return Ok();
      },
      wait);
  if (!locked) {
    // Waiting for another indexer says nothing about the file: it is tried again next time.
    outcome = Problem(
        path, w.job.request.stop.stop_requested() ? "request cancelled" : locked.error().message,
        false);
    Logf("[Step 6]   文件处理失败 [{}]: {}", path, outcome.problem.value_or(""));
  }
  bool done = outcome.entry || outcome.problem == "no text to index";
  w.board.Finished(i, done, outcome.problem.value_or(""));
  return outcome;
}

// Steps 6 and 7: every file is indexed and stored by its worker as soon as it is finished, so a
// crash or kill loses only the files still in flight.
std::vector<FileOutcome> ProcessFiles(const Job& job, const std::vector<std::string>& files,
                                      const FileRegistry& registry) {
  // As many files in flight as the upstream takes calls: each file's first call (converting
  // aside) is a model call, and fewer files would leave the allowed calls unused.
  const size_t width = job.client.CallWidth();
  Logf("[Step 6] 开始并行处理 {} 个文件 (并发上限={})", files.size(), width);
  LogLine("[Step 7] 组装结果: per-file outline + summary + chunks.json + registry");
  auto started = std::chrono::steady_clock::now();
  Progress progress;
  ProgressBoard board(job, files, progress);
  Workers workers{job, files, registry, board};
  std::vector<FileOutcome> outcomes;
  outcomes.reserve(files.size());
  for (const std::string& f : files) outcomes.push_back(Problem(f, "cancelled", false));
  auto ran = RunLimited(
      files.size(), width, [&](size_t i) { outcomes[i] = IndexFile(workers, i); },
      job.request.stop);
  if (!ran) Logf("[Step 6] 并行处理中断: {}", ran.error().message);
  Logf("[Step 6] 并行处理完成 ({:.1f}s)", SecondsSince(started));
  return outcomes;
}

// Notices for the files left out, in request order; returns the stored files' entries in that
// order. A failure is remembered until the file changes, unless the request was cancelled.
std::vector<std::pair<std::string, FileEntry>> ReportOutcomes(
    const Job& job, const std::string& conversation_id, const std::vector<FileOutcome>& outcomes,
    std::vector<Notice>& notices) {
  std::vector<std::pair<std::string, FileEntry>> stored;
  bool cancelled = job.request.stop.stop_requested();
  for (const FileOutcome& o : outcomes) {
    if (o.entry) {
      stored.emplace_back(o.path, *o.entry);
      continue;
    }
    std::string reason = o.problem.value_or("not stored");
    AddNotice(notices, o.path, reason);
    if (o.remember && !cancelled) job.failures.Remember(o.path, reason, conversation_id);
  }
  return stored;
}

// The registry as stored now (the request's own copy when it cannot be read), with the entries
// of the request's stored files: the rest of the request answers from them even when files.json
// could not be written.
std::shared_ptr<const FileRegistry> WithEntries(
    const Store& store, const std::shared_ptr<const FileRegistry>& read_before,
    const std::vector<std::pair<std::string, FileEntry>>& stored) {
  auto now = store.Registry();
  auto updated = std::make_shared<FileRegistry>(now ? **now : *read_before);
  for (const auto& [path, entry] : stored) updated->Files[path] = entry;
  return updated;
}

}  // namespace

bool RemovedPaths::Excludes(const std::string& path) const {
  if (!IsRemovedFromChat(record, path)) return false;
  ChatFiles named_again;
  named_again.Removed = named;
  return !IsRemovedFromChat(named_again, path);
}

Indexer::Indexer(std::shared_ptr<const Client> client, ChatSettings settings,
                 std::shared_ptr<const Store> store, std::shared_ptr<IndexFailures> failures,
                 std::shared_ptr<FolderWatchSink> watch)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      store_(std::move(store)),
      failures_(std::move(failures)),
      watch_(std::move(watch)) {}

std::vector<Notice> Indexer::IndexReferencedFiles(
    const RequestContext& request, const std::vector<std::string>& refs, bool has_all,
    std::shared_ptr<const FileRegistry>& registry, Result<ChatFiles>& chat,
    const RemovedPaths& removed, IndexTally* tally) const {
  const Job job{*client_, settings_, *store_, *failures_, watch_.get(), request};
  const std::string& conversation_id = request.conversation_id;
  std::vector<Notice> notices;
  const Store& store = job.store;
  Selection selection =
      SelectFiles(job, store, conversation_id, chat, refs, has_all, *registry, removed, notices);
  // The conversation's document is written once per request, however many files it gains.
  std::vector<std::string> files = std::move(selection.unchanged);
  if (tally) tally->unchanged = files;
  if (!selection.to_process.empty()) {
    std::vector<FileOutcome> outcomes = ProcessFiles(job, selection.to_process, *registry);
    auto stored = ReportOutcomes(job, conversation_id, outcomes, notices);
    // The shared registry is never changed: the request gets a copy of its own.
    registry = WithEntries(store, registry, stored);
    for (const auto& [path, entry] : stored) {
      files.push_back(path);
      if (tally) tally->indexed.push_back(path);
    }
  }
  // A follow-up that names the conversation's files again finds them all there: nothing to
  // lock, read again or write.
  bool known = chat && AlreadyInChat(*chat, files, selection.folders);
  if (!known && chat) {
    // The answer goes on without the record: the files are indexed, only the conversation does
    // not remember them for its next question.
    Status added =
        conversation_id.empty() ? Ok() : store.AddToChat(conversation_id, files, selection.folders);
    if (added) {
      AppendToChat(*chat, files, selection.folders);
    } else {
      Logf("add files to conversation {}: {}", conversation_id, added.error().message);
    }
  }
  if (job.watch != nullptr) {
    if (!selection.folders.empty()) job.watch->FoldersNamed(selection.folders);
    std::vector<std::string> folders = selection.folders;
    if (chat) {
      const auto& named = chat->Folders;
      if (named) folders.insert(folders.end(), named->begin(), named->end());
    }
    for (Notice& n : job.watch->NoticesFor(conversation_id, folders)) {
      notices.push_back(std::move(n));
    }
  }
  DedupeNotices(notices);
  return notices;
}

std::vector<IndexedFile> Indexer::IndexFilesNow(const RequestContext& request,
                                                const std::vector<std::string>& files) const {
  std::vector<IndexedFile> out;
  if (files.empty()) return out;
  const Job job{*client_, settings_, *store_, *failures_, watch_.get(), request};
  auto registry = job.store.Registry();
  const FileRegistry empty;
  std::vector<FileOutcome> outcomes = ProcessFiles(job, files, registry ? **registry : empty);
  bool cancelled = job.request.stop.stop_requested();
  for (const FileOutcome& o : outcomes) {
    IndexedFile done{o.path, o.entry.has_value(), o.problem.value_or("")};
    if (!done.stored && done.problem.empty()) done.problem = "not stored";
    if (o.remember && !cancelled) job.failures.Remember(o.path, done.problem);
    out.push_back(std::move(done));
  }
  return out;
}

}  // namespace quirevo
