#include "mcp/tools.h"

#include <mutex>
#include <optional>
#include <vector>

#include "service/library_access.h"
#include "util/log.h"

namespace quirevo::mcp {
namespace {

using Args = std::expected<Json, RpcError>;

RpcError BadArgument(const std::string& message) { return RpcError{kInvalidParams, message}; }

// The string argument key: nullopt when absent; an error when of another type.
std::expected<std::optional<std::string>, RpcError> StringArg(const Json& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) return std::nullopt;
  if (!args[key].is_string()) {
    return std::unexpected(BadArgument(fmt::format("argument {} must be a string", key)));
  }
  return args[key].get<std::string>();
}

// The string argument key, which must be given: an error when absent or of another type.
std::expected<std::string, RpcError> RequiredStringArg(const Json& args, const char* key) {
  auto arg = StringArg(args, key);
  if (!arg) return std::unexpected(arg.error());
  std::optional<std::string> value = std::move(*arg);
  if (!value.has_value()) {
    return std::unexpected(BadArgument(fmt::format("missing argument: {}", key)));
  }
  return std::move(*value);
}

std::expected<std::vector<std::string>, RpcError> StringListArg(const Json& args, const char* key) {
  std::vector<std::string> out;
  if (!args.contains(key) || args[key].is_null()) return out;
  const Json& list = args[key];
  if (!list.is_array()) {
    return std::unexpected(BadArgument(fmt::format("argument {} must be a list of strings", key)));
  }
  for (const Json& item : list) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
      return std::unexpected(
          BadArgument(fmt::format("argument {} must list non-empty strings", key)));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::optional<int64_t>, RpcError> LineArg(const Json& args, const char* key) {
  if (!args.contains(key) || args[key].is_null()) return std::nullopt;
  if (!args[key].is_number_integer() || args[key].get<int64_t>() < 1) {
    return std::unexpected(
        BadArgument(fmt::format("argument {} must be a line number (1 or more)", key)));
  }
  return args[key].get<int64_t>();
}

Json NoticesJson(const std::vector<Notice>& notices) {
  Json out = Json::array();
  for (const Notice& n : notices) out.push_back(Json{{"path", n.path}, {"reason", n.reason}});
  return out;
}

// The result of a call that worked: the structured content, and the same as text for clients
// that read only text.
Json Success(Json structured) {
  Json text = Json{{"type", "text"}, {"text", WriteJSON(structured)}};
  return Json{{"content", Json::array({text})},
              {"structuredContent", std::move(structured)},
              {"isError", false}};
}

// The result of a call whose work failed: the model reads why and may try otherwise.
Json Failure(const std::string& message) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})},
              {"isError", true}};
}

// Turns the pipeline's progress into the call's: one step per file finished.
class ProgressRelay : public ProgressSink {
 public:
  explicit ProgressRelay(ProgressReport report) : report_(std::move(report)) {}
  void Start(const std::string&) override {}
  void Finish(const std::string&) override {}
  void Set(const std::string&, const Progress& progress) override {
    if (!report_ || progress.step != "indexing") return;
    std::lock_guard lock(mutex_);
    const int64_t finished = progress.files_done + progress.files_failed;
    // Progress only rises: the first report says how many files there are, then one per file.
    if (reported_ >= 0 && finished <= reported_) return;
    reported_ = finished;
    std::string message = fmt::format("indexed {} of {} files", finished, progress.files_total);
    if (!progress.current_file.empty() && finished > 0) message += ": " + progress.current_file;
    report_(static_cast<double>(finished), static_cast<double>(progress.files_total), message);
  }

 private:
  ProgressReport report_;
  std::mutex mutex_;
  int64_t reported_ = -1;
};

Json PassageJson(const Passage& p) {
  Json out = Json{{"path", p.chunk.FilePath}, {"chunk_id", p.chunk.ID}};
  if (p.citation) AddCitationJson(out, *p.citation);
  out["summary"] = p.chunk.Summary;
  out["text"] = p.text;
  return out;
}

Args SearchFiles(const Indexer& indexer, const RequestContext& call, const Json& args) {
  auto question = RequiredStringArg(args, "question");
  if (!question) return std::unexpected(question.error());
  if (question->empty()) return std::unexpected(BadArgument("argument question is empty"));
  auto paths = StringListArg(args, "paths");
  if (!paths) return std::unexpected(paths.error());
  PassageQuestion asked;
  asked.query = *question;
  for (const std::string& p : *paths) {
    if (p == "all" || p == "@all") {
      asked.has_all = true;
    } else {
      asked.refs.push_back(p);
    }
  }
  asked.has_all = asked.has_all || asked.refs.empty();
  auto found = SearchPassages(indexer, call, asked);
  if (!found) return Failure(found.error().message);
  Json passages = Json::array();
  for (const Passage& p : found->passages) passages.push_back(PassageJson(p));
  return Success(Json{{"passages", passages}, {"notices", NoticesJson(found->notices)}});
}

Args IndexNow(const Indexer& indexer, const RequestContext& call, const Json& args) {
  auto paths = StringListArg(args, "paths");
  if (!paths) return std::unexpected(paths.error());
  if (paths->empty())
    return std::unexpected(BadArgument("argument paths must name a file or folder"));
  auto report = IndexPaths(indexer, call, *paths);
  if (!report) return Failure(report.error().message);
  Json files = Json::array();
  int64_t failed = 0;
  for (const FileReport& f : report->files) {
    Json item = Json{{"path", f.path}, {"outcome", f.outcome}};
    if (!f.reason.empty()) item["reason"] = f.reason;
    failed += f.outcome == "failed" ? 1 : 0;
    files.push_back(std::move(item));
  }
  return Success(
      Json{{"files", files}, {"failed", failed}, {"notices", NoticesJson(report->notices)}});
}

// The result of a read: the passage with where it lies, or why it could not be read.
Json PassageResult(const Result<PassageRead>& read) {
  if (!read) return Failure(read.error().message);
  Json out = Json{{"path", read->path}};
  if (!read->chunk_id.empty()) out["chunk_id"] = read->chunk_id;
  AddCitationJson(out, read->citation);
  out["text"] = read->text;
  return Success(std::move(out));
}

Args ReadPassageTool(const Store& store, const Json& args) {
  auto path = RequiredStringArg(args, "path");
  if (!path) return std::unexpected(path.error());
  auto chunk = StringArg(args, "chunk_id");
  if (!chunk) return std::unexpected(chunk.error());
  auto first = LineArg(args, "start_line");
  if (!first) return std::unexpected(first.error());
  auto last = LineArg(args, "end_line");
  if (!last) return std::unexpected(last.error());
  const std::optional<std::string>& chunk_id = *chunk;
  const std::optional<int64_t>& first_line = *first;
  const std::optional<int64_t>& last_line = *last;
  // A chunk, or lines from start_line: an end_line alone names no passage.
  if (chunk_id.has_value() && !first_line.has_value() && !last_line.has_value()) {
    return PassageResult(ReadChunkPassage(store, *path, *chunk_id));
  }
  if (!chunk_id.has_value() && first_line.has_value()) {
    return PassageResult(ReadLines(store, *path, *first_line, last_line.value_or(*first_line)));
  }
  return std::unexpected(BadArgument("give either chunk_id or start_line (with end_line)"));
}

Args ListLibraryTool(const Store& store, const Json& args) {
  auto folder = StringArg(args, "folder");
  if (!folder) return std::unexpected(folder.error());
  auto files = ListLibrary(store, folder->value_or(""));
  if (!files) return Failure(files.error().message);
  Json list = Json::array();
  for (const LibraryFile& f : *files) {
    list.push_back(Json{{"path", f.path},
                        {"summary", f.entry.Summary},
                        {"chunks", f.entry.ChunkCount},
                        {"size", f.entry.Size},
                        {"indexed_at", f.entry.ProcessedAt}});
  }
  return Success(Json{{"files", list}});
}

}  // namespace

std::expected<Json, RpcError> CallTool(const ChatService& service, const std::string& name,
                                       const Json& arguments, const std::stop_token& stop,
                                       const ProgressReport& progress) {
  if (!arguments.is_object()) return std::unexpected(BadArgument("arguments must be an object"));
  // The call's context: no conversation, its own stop and its progress relayed to the client.
  const RequestContext call{"", stop, std::make_shared<ProgressRelay>(progress), {}};
  // Its model calls end when it is stopped and fit the model's window. The folders a call names
  // are indexed once, not kept indexed: it tells no watcher of them.
  const Indexer indexer(service.BoundClient(stop), service.Settings, service.DataStore,
                        service.Failures);
  const Store& store = *service.DataStore;
  Args result = [&]() -> Args {
    if (name == "search_files") return SearchFiles(indexer, call, arguments);
    if (name == "index_paths") return IndexNow(indexer, call, arguments);
    if (name == "read_passage") return ReadPassageTool(store, arguments);
    if (name == "list_library") return ListLibraryTool(store, arguments);
    return std::unexpected(RpcError{kInvalidParams, "unknown tool: " + name});
  }();
  if (stop.stop_requested())
    return std::unexpected(RpcError{kRequestCancelled, "request cancelled"});
  return result;
}

}  // namespace quirevo::mcp
