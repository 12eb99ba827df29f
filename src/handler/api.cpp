/*
 * Keeps a progress record per conversation in memory and answers the JSON requests for progress,
 * conversation files, path completion, the library listing and cited passages. The board's methods
 * take one mutex, and the records, the order in which conversations finished and a running total
 * of notice bytes must change together under it. Start opens a record, Set replaces it as work
 * advances, and Finish marks it done and makes it eligible for eviction. The Serve functions turn
 * store, watcher and board data into replies, and return as soon as they have refused a request.
 */
#include "handler/api.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <utility>

#include "handler/api_error.h"
#include "service/citation.h"
#include "service/file_admission.h"
#include "service/file_listing.h"
#include "service/path_completion.h"
#include "service/source_texts.h"
#include "store/filestore.h"
#include "store/store.h"
#include "util/json.h"
#include "util/text.h"

namespace quirevo {

namespace {

// Must count the same bytes as NoticesWithin, path plus reason, because the board adds and
// subtracts this figure to keep its total.
size_t NoticeBytes(const std::vector<Notice>& notices) {
  size_t bytes = 0;
  for (const Notice& n : notices) bytes += n.path.size() + n.reason.size();
  return bytes;
}

// The notices within max_bytes of text, in order; those past it are counted in one last entry.
std::vector<Notice> NoticesWithin(std::vector<Notice> notices, size_t max_bytes) {
  size_t bytes = 0;
  size_t kept = 0;
  for (; kept < notices.size(); ++kept) {
    // The notice that crosses the limit is dropped too. With a limit of 10 and notices of 4, 5 and
    // 3 bytes the sums are 4, 9 and 12, so two are kept and the last entry says "1 more". That
    // entry's own text is not held to the limit.
    bytes += notices[kept].path.size() + notices[kept].reason.size();
    if (bytes > max_bytes) break;
  }
  if (kept == notices.size()) return notices;
  size_t more = notices.size() - kept;
  notices.resize(kept);
  notices.push_back({"", fmt::format("{} more references could not be used", more)});
  return notices;
}

}  // namespace

// Keeps notice_bytes_ equal to the notice text held by the records, by subtracting the old list
// before adding the trimmed new one. Change a stored record's notices only through here, with
// mutex_ held.
void ProgressBoard::SetNotices(Progress& record, std::vector<Notice> notices) {
  notice_bytes_ -= NoticeBytes(record.notices);
  record.notices = NoticesWithin(std::move(notices), kMaxRecordNoticeBytes);
  notice_bytes_ += NoticeBytes(record.notices);
}

void ProgressBoard::Start(const std::string& conversation_id) {
  MutexLock lock(mutex_);
  // A conversation that starts again must leave the finished list, or Finish for another
  // conversation could evict its record while it is running.
  std::erase(finished_, conversation_id);
  Progress& slot = board_[conversation_id];
  // The old notices have to be released before the record is overwritten; a plain assignment would
  // drop them without lowering the byte total.
  SetNotices(slot, {});
  slot = Progress{"preparing"};
}

void ProgressBoard::Set(const std::string& conversation_id, const Progress& progress) {
  MutexLock lock(mutex_);
  Progress& slot = board_[conversation_id];
  Progress next = progress;
  // An update without files keeps the list and counts already shown, so a later step need not
  // repeat them. Notices are not carried over this way: an update without notices clears them.
  if (progress.files.empty() && !slot.files.empty()) {
    next.files = std::move(slot.files);
    next.files_total = slot.files_total;
    next.files_done = slot.files_done;
    next.files_failed = slot.files_failed;
  }
  // The new notices are taken out first, so that the assignment below stores a record with none.
  // Old ones are subtracted, the record is replaced, then the new ones are trimmed and counted;
  // any other order would upset the total.
  std::vector<Notice> notices = std::exchange(next.notices, {});
  SetNotices(slot, {});
  slot = std::move(next);
  SetNotices(slot, std::move(notices));
}

void ProgressBoard::Finish(const std::string& conversation_id) {
  MutexLock lock(mutex_);
  auto it = board_.find(conversation_id);
  // Finishing a conversation that has no record does nothing, so an id enters finished_ only when
  // board_ holds it.
  if (it == board_.end()) return;
  it->second.step = "done";
  it->second.current_file.clear();
  // Finishing twice moves the id to the newest end instead of listing it twice. A duplicate would
  // make the eviction below look up a record that was already erased.
  std::erase(finished_, conversation_id);
  finished_.push_back(conversation_id);
  // The list runs from oldest to newest, so the front goes first. The lookup is used unchecked
  // because a record and its id are removed together; notices are cleared before the erase to keep
  // the byte total right.
  while (finished_.size() > kMaxFinished) {
    auto oldest = board_.find(finished_.front());
    SetNotices(oldest->second, {});
    board_.erase(oldest);
    finished_.pop_front();
  }
  // When notices take too much memory, finished conversations lose theirs, oldest first, but keep
  // their step and files. Running conversations count towards the total yet are left alone, so it
  // can stay above the limit after this loop.
  for (auto id = finished_.begin(); notice_bytes_ > kMaxNoticeBytes && id != finished_.end();
       ++id) {
    SetNotices(board_.find(*id)->second, {});
  }
}

std::optional<Progress> ProgressBoard::Get(const std::string& conversation_id) const {
  MutexLock lock(mutex_);
  auto it = board_.find(conversation_id);
  if (it == board_.end()) return std::nullopt;
  // Returns a copy, so the caller builds its reply without holding the lock and later updates
  // don't affect it.
  return it->second;
}

namespace {

void Reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(WriteJSON(body) + "\n", "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
  res.set_header("Cache-Control", "no-store");
  ErrorReply(res, status, message);
}

Json List(const std::optional<std::vector<std::string>>& items) {
  // Starts as an explicit array so that a missing list and an empty one both become [], where a
  // default Json would be null.
  Json out = Json::array();
  if (items) {
    for (const auto& s : *items) out.push_back(s);
  }
  return out;
}

std::optional<int64_t> Number(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a non-negative integer that fits: "", "12a", "-1" and "+5" all give
  // none.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

void ServeConversationFiles(const Store& store, const std::string& id, httplib::Response& res) {
  auto chat = store.ChatFilesOf(id);
  if (!chat) {
    Refuse(res, 400, chat.error().message);
    return;
  }
  Reply(res, Json{{"conversation_id", id},
                  {"files", List(chat->Files)},
                  {"folders", List(chat->Folders)}});
}

void ServeProgress(const ProgressBoard& board, const std::string& id, httplib::Response& res) {
  auto p = board.Get(id);
  if (!p) {
    // A conversation without a record, whether never started or already evicted, is a normal
    // answer with status 200, not an error.
    Reply(res, Json{{"step", "idle"}});
    return;
  }
  Json files = Json::array();
  for (const FileProgress& f : p->files) {
    Json item{{"path", f.path}, {"state", f.state}};
    if (!f.reason.empty()) item["reason"] = f.reason;
    files.push_back(std::move(item));
  }
  Json notices = Json::array();
  for (const Notice& n : p->notices)
    notices.push_back(Json{{"path", n.path}, {"reason", n.reason}});
  Reply(res, Json{{"step", p->step},
                  {"files_total", p->files_total},
                  {"files_done", p->files_done},
                  {"files_failed", p->files_failed},
                  {"current_file", p->current_file},
                  {"current_detail", p->current_detail},
                  {"files", std::move(files)},
                  {"notices", std::move(notices)}});
}

void ServeCompletions(const httplib::Request& req, httplib::Response& res) {
  std::string hidden = req.get_param_value("hidden");
  auto listed = CompletePath(req.get_param_value("prefix"), hidden == "1" || hidden == "true",
                             kMaxCompletions);
  if (!listed) {
    Refuse(res, 404, listed.error().message);
    return;
  }
  Json entries = Json::array();
  for (const PathEntry& e : listed->entries) {
    entries.push_back(
        Json{{"name", e.name}, {"kind", e.is_folder ? "folder" : "file"}, {"size", e.size}});
  }
  Reply(res, Json{{"folder", listed->folder},
                  {"entries", std::move(entries)},
                  {"truncated", listed->truncated}});
}

void ServeFileRemoval(const Store& store, const std::string& id, const httplib::Request& req,
                      httplib::Response& res) {
  std::string type = ToLower(req.get_header_value("Content-Type"));
  // The header value was lowercased above, and a prefix test also accepts parameters, as in
  // "application/json; charset=utf-8".
  if (!type.starts_with("application/json")) {
    Refuse(res, 415, "the body must be JSON (Content-Type: application/json)");
    return;
  }
  auto body = ParseJSON(req.body);
  // The order matters: contains is asked only of an object, and the key is read only once it
  // exists, since operator[] would insert a null. Testing is_string before get avoids an exception
  // on other types.
  if (!body || !body->is_object() || !body->contains("path") || !(*body)["path"].is_string() ||
      (*body)["path"].get<std::string>().empty()) {
    Refuse(res, 400, "the body must be {\"path\": \"...\"}");
    return;
  }
  std::string path = (*body)["path"].get<std::string>();
  auto removed = store.RemoveFromChat(id, path);
  if (!removed) {
    Refuse(res, 400, removed.error().message);
    return;
  }
  if (*removed == 0) {
    Refuse(res, 404, "not a file or folder of this conversation");
    return;
  }
  // The lists are read again so that the reply shows what is left. If this read fails the answer
  // is 500 although the removal has already been made.
  auto chat = store.ChatFilesOf(id);
  if (!chat) {
    Refuse(res, 500, chat.error().message);
    return;
  }
  Reply(res, Json{{"conversation_id", id},
                  {"removed", *removed},
                  {"files", List(chat->Files)},
                  {"folders", List(chat->Folders)}});
}

namespace {

// The state of a registered file: what the watcher or the failures know of it, else whether it
// still is as indexed.
Json StateOf(const std::string& path, const FileEntry& entry, const LibraryStates& states,
             const std::map<std::string, WatchedFile>& watched) {
  // The first source that knows the path decides, so the watcher's state wins over a recorded
  // failure, and both win over the comparison with the registry entry.
  if (auto w = watched.find(path); w != watched.end()) {
    Json out{{"state", w->second.state}};
    if (!w->second.reason.empty()) out["reason"] = w->second.reason;
    return out;
  }
  if (states.failures) {
    if (auto reason = states.failures->FailedAsItIs(path)) {
      return Json{{"state", "failed"}, {"reason", *reason}};
    }
  }
  if (!Store::IsFileChanged(path, entry)) return Json{{"state", "indexed"}};
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Json{{"state", "changed"}, {"reason", "the file is no longer there"}};
  }
  // Covers changes only the wording: a file under a watched folder is picked up by the watcher,
  // any other waits for a question.
  bool watched_folder = states.watcher && states.watcher->Covers(path);
  return Json{{"state", "changed"},
              {"reason", watched_folder ? "indexed again once its folder is quiet"
                                        : "indexed again when a question names it"}};
}

Json WatchJson(const LibraryStates& states) {
  Json folders = Json::array();
  if (states.watcher) {
    for (const WatchedFolder& f : states.watcher->Folders()) {
      Json item{{"path", f.path}, {"state", f.state}};
      if (!f.reason.empty()) item["reason"] = f.reason;
      folders.push_back(std::move(item));
    }
  }
  // The enabled flag separates a watcher that has no folders yet from no watcher at all; both give
  // an empty list.
  return Json{{"enabled", states.watcher != nullptr}, {"folders", std::move(folders)}};
}

}  // namespace

void ServeLibraryFiles(const Store& store, const LibraryStates& states, httplib::Response& res) {
  auto read = store.Registry();
  if (!read) {
    Refuse(res, 500, read.error().message);
    return;
  }
  // Borrowed from what read holds, so read must outlive every use of this pointer.
  const FileRegistry* registry = read->get();
  std::map<std::string, WatchedFile> watched;
  // Taken once and used by both loops, so they work from the same states. A path in both the
  // registry and this map is listed only by the first loop.
  if (states.watcher) watched = states.watcher->Files();
  Json files = Json::array();
  for (const auto& [path, e] : registry->Files) {
    Json item{{"path", path},
              {"size", e.Size},
              {"chunk_count", e.ChunkCount},
              {"processed_at", e.ProcessedAt},
              {"summary", e.Summary}};
    // Merges the state, and the reason when there is one, into the item.
    item.update(StateOf(path, e, states, watched));
    files.push_back(std::move(item));
  }
  // Files of watched folders that have never been indexed yet.
  for (const auto& [path, w] : watched) {
    if (registry->Files.contains(path)) continue;
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // The file may be gone by now. On failure file_size returns the largest unsigned value, which
    // the cast would turn into -1, so ec selects 0 instead.
    Json item{{"path", path},     {"size", ec ? 0 : static_cast<int64_t>(size)},
              {"chunk_count", 0}, {"processed_at", ""},
              {"summary", ""},    {"state", w.state}};
    if (!w.reason.empty()) item["reason"] = w.reason;
    files.push_back(std::move(item));
  }
  Reply(res, Json{{"files", files}, {"watch", WatchJson(states)}});
}

namespace {

bool HasPageBreakFrom(const Store& store, const std::string& path, int64_t offset) {
  constexpr int64_t kBlock = 1 << 20;
  // Reads blocks of 1 MiB: from offset 300 the first covers 300 to 1048876. A form feed is a
  // single byte, so it cannot be split between two blocks. Empty text ends the search, and a
  // failed read counts as no page break.
  for (int64_t at = offset;; at += kBlock) {
    auto block = ReadSourceRange(store, path, at, at + kBlock);
    if (!block || block->text.empty()) return false;
    if (block->text.find('\f') != std::string::npos) return true;
  }
}

constexpr const char* kChangedSinceIndexed =
    "the file changed after it was indexed; name it in a question to index it again";

// Why a plain-text file's bytes are not the text that was indexed: it was replaced by a link
// (which is never read through) or changed. "" for a document, whose text is the server's copy.
std::string NotAsIndexed(const std::string& path, const FileEntry& entry) {
  if (!IsPlainTextFile(path)) return "";
  struct stat st {};
  // lstat looks at the link itself, where stat would describe its target. If it fails, the
  // comparison with the entry below decides.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return "the indexed file was replaced by a symbolic link; links are not followed, name the "
           "file it leads to in a question instead";
  }
  return Store::IsFileChanged(path, entry) ? kChangedSinceIndexed : "";
}

}  // namespace

void ServePassage(const Store& store, const httplib::Request& req, httplib::Response& res) {
  std::string path = req.get_param_value("path");
  auto start = Number(req.get_param_value("start"));
  auto end = Number(req.get_param_value("end"));
  // A missing parameter reads as empty text, which Number rejects, so it is refused here like a
  // malformed one. An empty passage, with start equal to end, is allowed.
  if (path.empty() || !start || !end || *end < *start) {
    Refuse(res, 400, "path, start and end are required (0 <= start <= end)");
    return;
  }
  // Only text the server has indexed is shown, never an arbitrary file.
  auto registry = store.Registry();
  const FileRegistry* files = registry ? registry->get() : nullptr;
  // The default iterator only gives both branches one type. It is never compared, because the next
  // test checks files first.
  auto entry = files ? files->Files.find(path) : decltype(files->Files)::const_iterator{};
  if (!files || entry == files->Files.end()) {
    Refuse(res, 404, "not an indexed file");
    return;
  }
  // A plain-text file is read where the user keeps it: once it changed (or was replaced, by a
  // link elsewhere for one) its bytes at these offsets are no longer the text that was cited.
  // A document's text is the server's own copy of what was indexed.
  if (std::string problem = NotAsIndexed(path, entry->second); !problem.empty()) {
    Refuse(res, 409, problem);
    return;
  }
  // Nothing after the passage is read: its citation needs the lines before it, not the rest of
  // a large file.
  Result<FileRange> range = Fail("not read");
  // Starting from a failure means a plain-text path that doesn't pass CheckNotPseudoFile is never
  // opened and falls into the 404 below. Documents skip that check.
  if (!IsPlainTextFile(path) || CheckNotPseudoFile(path)) {
    // Reading from 0 rather than from start makes file offsets and positions in range->text the
    // same, which the substr and CiteRange calls below rely on.
    range = ReadSourceRange(store, path, 0, *end);
  }
  if (!range) {
    Refuse(res, 404, "the file's text cannot be read");
    return;
  }
  // The file opened (never through a final link) must still be the one indexed: it may have
  // been swapped since it was tested above.
  if (IsPlainTextFile(path) && range->file_size != entry->second.Size) {
    Refuse(res, 409, kChangedSinceIndexed);
    return;
  }
  int64_t size = range->file_size;
  // Clamps the passage to the file, then to kMaxPassageBytes. With size 1000, start 900 and end
  // 1500, s is 900 and e is 1000 if the limit is at least 100. That is not truncated, since e
  // equals min(1500, 1000); only the passage limit sets the flag. A start past the end gives empty
  // text.
  int64_t s = std::min(*start, size);
  int64_t e = std::min({*end, size, s + kMaxPassageBytes});
  Json body{{"path", path},
            {"start", s},
            {"end", e},
            {"truncated", e < std::min(*end, size)},
            {"text", range->text.substr(static_cast<size_t>(s), static_cast<size_t>(e - s))}};
  // The whole passage asked for is cited, also when only its beginning is sent.
  Citation cited = CiteRange(range->text, s, std::min(*end, size));
  // Pages are known when the text has a page break anywhere, also after the passage: look for
  // one there block by block rather than holding the rest of the file.
  if (!cited.pages && size > static_cast<int64_t>(range->text.size()) &&
      HasPageBreakFrom(store, path, static_cast<int64_t>(range->text.size()))) {
    // Stands in for the page break found further on, so that CiteRange sees a text with pages. It
    // goes after everything read, so it moves no earlier offset, and body already has its own copy
    // of the passage, so it is not sent.
    range->text.push_back('\f');
    cited = CiteRange(range->text, s, std::min(*end, size));
  }
  AddCitationJson(body, cited);
  Reply(res, body);
}

void RefuseApiMethod(httplib::Response& res) { Refuse(res, 405, "method not allowed"); }

void RefuseUnknownApiRoute(const httplib::Request& req, httplib::Response& res) {
  // Other methods get 405 even on a path that doesn't exist; only GET and HEAD learn that there is
  // no such endpoint.
  if (req.method != "GET" && req.method != "HEAD") {
    RefuseApiMethod(res);
  } else {
    Refuse(res, 404, "no such endpoint");
  }
}

}  // namespace quirevo
