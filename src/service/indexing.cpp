// Steps 5 to 7 of the request pipeline: file selection, parallel indexing, result assembly.
#include "service/indexing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "service/chunker.h"
#include "service/file_listing.h"
#include "service/incremental.h"
#include "service/index_check.h"
#include "service/outline.h"
#include "service/path_extractor.h"
#include "service/store_exclusion.h"
#include "store/chat_files.h"
#include "store/filelock.h"
#include "store/global_index.h"
#include "store/registry.h"
#include "store/write_batch.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/text.h"
#include "util/time_text.h"

namespace quirevo {
namespace {

constexpr size_t kFileWorkers = 20;

struct fileTask {
  std::string filePath;
  std::optional<FileSnapshot> before;  // the file as it was read; the registry entry says this
  bool changed_while_indexed = false;  // changed again during the second indexing too
  std::vector<Chunk> chunks;
  std::vector<ChunkMeta> metas;
  std::optional<Error> err;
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
void TestConversationFile(const DataPaths& paths, const std::string& file,
                          const FileRegistry& registry, const IndexFailures& failures, Selection& s,
                          std::vector<Notice>& notices) {
  auto entry = registry.Files.find(file);
  bool registered = entry != registry.Files.end();
  if (registered && !IsFileChanged(file, entry->second) &&
      RecordsBelongToEntry(paths, file, entry->second)) {
    return;
  }
  if (auto reason = failures.FailedAsItIs(file)) {
    if (registered) AddNotice(notices, file, *reason);
    return;
  }
  Logf("[Step 5] 对话文件{}: {}", registered ? "已变更，增量更新" : "新增", LogText(file));
  s.to_process.push_back(file);
}

void SelectChangedConversationFiles(const DataPaths& paths, const Result<ChatFiles>& chat,
                                    const FileRegistry& registry, const StoreExclusion& exclusion,
                                    const IndexFailures& failures,
                                    std::unordered_set<std::string>& considered, Selection& s,
                                    std::vector<Notice>& notices) {
  if (!chat) return;
  auto test = [&](const std::string& file) {
    if (considered.insert(file).second) {
      TestConversationFile(paths, file, registry, failures, s, notices);
    }
  };
  static const std::vector<std::string> kNone;
  for (const std::string& folder : chat->Folders ? *chat->Folders : kNone) {
    for (const std::string& file : ListFiles(folder, &exclusion)) test(file);
  }
  for (const std::string& file : chat->Files ? *chat->Files : kNone) test(file);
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
  if (!resolved.is_dir) return {resolved.path};
  FolderSkips skipped;
  std::vector<std::string> files = ListFiles(resolved.path, &exclusion, &skipped);
  Logf("[Step 5] 目录解析: {} → {} 个文件", resolved.path, files.size());
  s.folders.push_back(resolved.path);
  if (files.empty()) AddNotice(notices, resolved.path, "no indexable files in this folder");
  AddSkipNotices(resolved.path, skipped, notices);
  return files;
}

// A file the request names is used as indexed when it is unchanged and its records belong to
// its registry entry; otherwise it is indexed (again).
void SelectNamedFile(const DataPaths& paths, const FileRegistry& registry, const std::string& file,
                     Selection& s) {
  auto entry = registry.Files.find(file);
  if (entry != registry.Files.end() && !IsFileChanged(file, entry->second)) {
    if (RecordsBelongToEntry(paths, file, entry->second)) {
      s.unchanged.push_back(file);
      return;
    }
    Logf("[Step 5] 索引记录与注册表不符，重新索引: {}", file);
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
Selection SelectFiles(const ChatService& service, const DataPaths& paths,
                      const Result<ChatFiles>& chat, const std::vector<std::string>& refs,
                      bool has_all, const FileRegistry& registry, std::vector<Notice>& notices) {
  Selection s;
  StoreExclusion exclusion(paths.DataDir);
  std::unordered_set<std::string> considered;
  const size_t first_unusable = notices.size();
  for (const std::string& ref : refs) {
    for (const std::string& file : FilesOfReference(ref, exclusion, s, notices)) {
      if (considered.insert(file).second) SelectNamedFile(paths, registry, file, s);
    }
  }
  LogUnusableReferences(notices, first_unusable);
  SelectChangedConversationFiles(paths, chat, registry, exclusion, *service.Failures, considered, s,
                                 notices);
  if (has_all) {
    std::unordered_set<std::string_view> known;
    if (chat) {
      if (const auto& files = chat->Files) known.insert(files->begin(), files->end());
    }
    for (const auto& [path, entry] : registry.Files) {
      if (!known.contains(path)) s.unchanged.push_back(path);
    }
  }
  Logf("[Step 5] 文件清单: 待处理={}, 跳过(未变更)={}", s.to_process.size(), s.unchanged.size());
  for (const std::string& p : s.to_process) Logf("[Step 5]   待处理: {}", p);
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
Result<IndexResult> IndexOnce(const ChatService& service, const DataPaths& paths,
                              const std::string& path, const DocumentConverter& converter,
                              bool registered, const StageReporter& stage) {
  try {
    if (registered) {
      return IncrementalUpdateFile(*service.Client, paths, path, converter,
                                   service.Settings.SmallFileSize, stage);
    }
    return ProcessFile(*service.Client, paths, path, converter, service.Settings.SmallFileSize,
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
Result<IndexResult> IndexNoted(const ChatService& service, const DataPaths& paths,
                               const DocumentConverter& converter, bool registered,
                               const StageReporter& stage, fileTask& task) {
  const std::string& path = task.filePath;
  Result<IndexResult> result = Fail("not run");
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A file far beyond the size limit is refused by indexing without being read; its digest
    // would read it whole (a sparse 100 GiB file takes minutes).
    std::error_code size_error;
    auto bytes = std::filesystem::file_size(path, size_error);
    bool oversized = !size_error && bytes > static_cast<uintmax_t>(service.Settings.MaxFileBytes);
    auto snapshot = oversized ? Result<FileSnapshot>(Fail("too large")) : SnapshotFile(path);
    task.before = snapshot ? std::optional(std::move(*snapshot)) : std::nullopt;
    result = IndexOnce(service, paths, path, converter, registered, stage);
    task.changed_while_indexed = result && task.before && ChangedSince(path, *task.before);
    if (!task.changed_while_indexed) break;
    Logf("[Step 6]   文件在索引期间被修改: {}", path);
  }
  return result;
}

// The file's state in the request's progress once its worker is done with it.
void NoteOutcome(const fileTask& task, size_t i, Progress& progress) {
  if (progress.current_file == task.filePath) progress.current_detail.clear();
  FileProgress& state = progress.files[i];
  if (task.err) {
    progress.files_failed += 1;
    state.state = "failed";
    state.reason = task.err->message;
  } else if (task.chunks.empty()) {
    // Nothing to summarise or store (an empty file): finished here.
    progress.files_done += 1;
    state.state = "done";
  } else {
    state.state = "summarising";
  }
}

// Step 6.
std::vector<fileTask> ProcessFiles(const ChatService& service, const DataPaths& paths,
                                   const std::string& conversation_id,
                                   const std::vector<std::string>& files,
                                   const FileRegistry& registry, Progress& progress) {
  Logf("[Step 6] 开始并行处理 {} 个文件 (并发上限={})", files.size(), kFileWorkers);
  auto started = std::chrono::steady_clock::now();
  std::vector<fileTask> slots(files.size());
  std::mutex progress_mutex;
  progress = Progress{"indexing", static_cast<int64_t>(files.size()), 0, 0, ""};
  for (const std::string& f : files) progress.files.push_back({f, "queued", ""});
  service.Report(conversation_id, progress);

  for (fileTask& task : slots) task.err = Error{"cancelled"};
  auto ran = RunLimited(
      files.size(), kFileWorkers,
      [&](size_t i) {
        const std::string& path = files[i];
        auto worker_start = std::chrono::steady_clock::now();
        auto stage = [&](std::string_view state) {
          std::lock_guard lock(progress_mutex);
          progress.current_file = path;
          progress.current_detail.clear();
          progress.files[i].state = state;
          service.Report(conversation_id, progress);
        };
        stage("converting");
        fileTask& task = slots[i];
        task.filePath = path;
        DocumentConverter converter(service.Settings.MarkitdownCmd);
        converter.timeout_seconds = service.Settings.ConvertTimeout;
        converter.max_output_bytes = service.Settings.MaxFileBytes;
        converter.on_progress = [&](std::string_view detail) {
          std::lock_guard lock(progress_mutex);
          progress.current_file = path;
          progress.current_detail = std::string(detail);
          service.Report(conversation_id, progress);
        };
        task.err.reset();
        Result<IndexResult> result = Fail("not run");
        auto locked = WithFileLock(paths, path, [&]() -> Status {
          result =
              IndexNoted(service, paths, converter, registry.Files.contains(path), stage, task);
          return Ok();
        });
        if (service.Client->Stop.stop_requested()) {
          // Calls of this file may have been cut short; its records would be incomplete.
          task.err = Error{"request cancelled"};
        } else if (!locked) {
          task.err = locked.error();
        } else if (!result) {
          task.err = result.error();
        } else {
          task.chunks = std::move(result->chunks);
          task.metas = std::move(result->metas);
        }
        double took = SecondsSince(worker_start);
        if (task.err) {
          Logf("[Step 6]   文件处理失败 [{}]: {} ({:.1f}s)", path, task.err->message, took);
        } else {
          Logf("[Step 6]   文件处理完成 [{}]: {} chunks {} ({:.1f}s)", path, task.chunks.size(),
               FormatList(IDs(task.chunks)), took);
        }
        std::lock_guard lock(progress_mutex);
        NoteOutcome(task, i, progress);
        service.Report(conversation_id, progress);
      },
      service.Client->Stop);
  if (!ran) Logf("[Step 6] 并行处理中断: {}", ran.error().message);
  Logf("[Step 6] 并行处理完成 ({:.1f}s)", SecondsSince(started));
  return slots;
}

// Reports the files that could not be indexed or had no text; returns the indexes of the slots
// to store.
std::vector<size_t> ReportUnstored(const ChatService& service, const std::vector<fileTask>& slots,
                                   std::vector<Notice>& notices) {
  std::vector<size_t> stored;
  for (size_t i = 0; i < slots.size(); ++i) {
    // A file that could not be indexed is reported with the error's message as the reason.
    const std::string& path = slots[i].filePath;
    if (const auto& err = slots[i].err) {
      AddNotice(notices, path, err->message);
      bool cancelled = service.Client->Stop.stop_requested();
      if (!cancelled) service.Failures->Remember(path, err->message);
    } else if (slots[i].chunks.empty()) {
      AddNotice(notices, path, "no text to index");
      service.Failures->Remember(path, "no text to index");
    } else {
      stored.push_back(i);
    }
  }
  return stored;
}

// The file summaries are independent model calls: made all at once (20 at a time).
std::vector<Result<std::string>> SummariseFiles(const ChatService& service,
                                                const std::vector<fileTask>& slots,
                                                const std::vector<size_t>& stored) {
  std::vector<Result<std::string>> summaries(stored.size(), Fail("not run"));
  auto ran = RunLimited(stored.size(), kFileWorkers, [&](size_t k) {
    const fileTask& slot = slots[stored[k]];
    summaries[k] = GenerateFileSummary(*service.Client, OutlineChunks(slot.filePath, slot.metas));
  });
  if (!ran) Logf("generate summaries: {}", ran.error().message);
  return summaries;
}

// Every file's chunks.json, outline (when it has chunks) and summary, in that order per file,
// go to disk in one batch: written whole and flushed together, before the registry names any
// of them. Returns the outcome of each written file; summary_texts gets the summaries stored.
std::vector<Status> WriteRecords(const DataPaths& paths, const std::vector<fileTask>& slots,
                                 const std::vector<size_t>& stored,
                                 const std::vector<Result<std::string>>& summaries,
                                 std::vector<std::string>& summary_texts) {
  summary_texts.assign(stored.size(), "");
  WriteBatch batch;
  for (size_t k = 0; k < stored.size(); ++k) {
    const fileTask& slot = slots[stored[k]];
    const std::string& path = slot.filePath;
    Logf("[Step 7]   组装: {} → chunks {}", path, FormatList(IDs(slot.chunks)));
    std::string& summary = summary_texts[k];
    if (summaries[k]) {
      summary = *summaries[k];
    } else {
      Logf("generate summary: {}", summaries[k].error().message);
      summary = "文件 " + path + " 的内容";
    }
    Logf("[Step 7]   摘要: {} → {}", path, summary);
    AddChunksJSON(batch, paths, path, ChunksFile{path, slot.metas});
    std::vector<Chunk> outline = OutlineChunks(path, slot.metas);
    if (!outline.empty()) batch.Add(paths.GetFileOutlinePath(path), FormatOutline(outline));
    batch.Add(paths.GetFileSummaryPath(path), FormatFileSummary(path, summary));
  }
  return batch.Commit();
}

// The registry entry of a file whose records are stored.
FileEntry EntryFor(const fileTask& slot, const std::string& summary) {
  FileEntry entry;
  if (slot.before) {
    entry.Hash = slot.before->hash;
    // A file that kept changing is stored with a time that matches no file, so the next
    // request compares digests and indexes the file again.
    entry.ModTime = slot.changed_while_indexed ? "" : slot.before->mod_time;
    entry.Size = slot.before->size;
  }
  entry.ProcessedAt = NowRfc3339();
  entry.ChunkCount = static_cast<int64_t>(slot.metas.size());
  entry.Summary = summary;
  return entry;
}

// Stores the new entries onto files.json as it is now, so requests running at the same time
// keep each other's entries.
void SaveEntries(const DataPaths& paths, const std::map<std::string, FileEntry>& added,
                 FileRegistry& registry) {
  auto written = UpdateFileRegistry(paths, [&](FileRegistry& current) {
    for (const auto& [path, entry] : added) current.Files[path] = entry;
  });
  if (!written) {
    // The records are stored; the next question sees the files as not indexed and indexes
    // them again.
    Logf("[Step 7][Error] 注册表写入失败: {}", written.error().message);
    return;
  }
  registry = std::move(*written);
  Logf("[Step 7] 注册表已更新: {} 个文件", registry.Files.size());
}

// Step 7. Returns the paths stored, in list order.
std::vector<std::string> StoreResults(const ChatService& service, const DataPaths& paths,
                                      const std::string& conversation_id,
                                      const std::vector<fileTask>& slots, FileRegistry& registry,
                                      Progress& progress, std::vector<Notice>& notices) {
  LogLine("[Step 7] 组装结果: per-file outline + summary + chunks.json + registry");
  std::vector<size_t> stored = ReportUnstored(service, slots, notices);
  std::vector<Result<std::string>> summaries = SummariseFiles(service, slots, stored);
  std::vector<std::string> summary_texts;
  std::vector<Status> written_files = WriteRecords(paths, slots, stored, summaries, summary_texts);

  std::map<std::string, FileEntry> added;
  std::vector<std::string> stored_paths;
  size_t at = 0;
  for (size_t k = 0; k < stored.size(); ++k) {
    const fileTask& slot = slots[stored[k]];
    const std::string& path = slot.filePath;
    ForgetChunksJSON(paths, path);
    const Status& chunks_json = written_files[at++];
    if (!slot.metas.empty()) {
      if (const Status& s = written_files[at++]; !s) {
        Logf("write per-file outline: {}", s.error().message);
      }
    }
    if (const Status& s = written_files[at++]; !s) {
      Logf("write per-file summary: {}", s.error().message);
    }
    // Without its records the file is not registered: it is indexed again on a later request.
    if (!chunks_json) {
      std::string reason = "write chunks.json: " + chunks_json.error().message;
      LogLine(reason);
      progress.files[stored[k]] = {path, "failed", reason};
      AddNotice(notices, path, reason);
      progress.files_failed += 1;
      continue;
    }
    FileEntry entry = EntryFor(slot, summary_texts[k]);
    registry.Files[path] = entry;
    service.Failures->Forget(path);
    added[path] = std::move(entry);
    stored_paths.push_back(path);
    progress.files[stored[k]].state = "done";
    progress.files_done += 1;
  }
  service.Report(conversation_id, progress);
  if (!added.empty()) SaveEntries(paths, added, registry);
  return stored_paths;
}

}  // namespace

std::vector<Notice> IndexReferencedFiles(const ChatService& service, const DataPaths& paths,
                                         const std::string& conversation_id,
                                         const std::vector<std::string>& refs, bool has_all,
                                         std::shared_ptr<const FileRegistry>& registry,
                                         Result<ChatFiles>& chat) {
  std::vector<Notice> notices;
  Selection selection = SelectFiles(service, paths, chat, refs, has_all, *registry, notices);
  // The conversation's document is written once per request, however many files it gains.
  std::vector<std::string> files = std::move(selection.unchanged);
  if (!selection.to_process.empty()) {
    Progress progress;
    std::vector<fileTask> slots =
        ProcessFiles(service, paths, conversation_id, selection.to_process, *registry, progress);
    // The shared registry is never changed: storing works on a copy of its own.
    auto updated = std::make_shared<FileRegistry>(*registry);
    std::vector<std::string> stored =
        StoreResults(service, paths, conversation_id, slots, *updated, progress, notices);
    registry = std::move(updated);
    files.insert(files.end(), stored.begin(), stored.end());
  }
  // A follow-up that names the conversation's files again finds them all there: nothing to
  // lock, read again or write.
  bool known = chat && AlreadyInChat(*chat, files, selection.folders);
  if (!known && AddToChat(paths, conversation_id, files, selection.folders) && chat) {
    AppendToChat(*chat, files, selection.folders);
  }
  DedupeNotices(notices);
  return notices;
}

}  // namespace quirevo
