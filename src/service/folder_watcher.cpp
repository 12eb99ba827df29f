#include "service/folder_watcher.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "llm/call_limit.h"
#include "service/file_listing.h"
#include "service/index_check.h"
#include "service/indexing.h"
#include "service/store_exclusion.h"
#include "store/registry.h"
#include "util/log.h"

namespace quirevo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kGoneReason = "the folder was deleted or moved; it is no longer watched";
constexpr const char* kUnreadableReason = "the folder cannot be read; it is no longer watched";

bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) &&
                          path[root.size()] == fs::path::preferred_separator);
}

// The folders below dir that the folder listing walks into: not links, not named like
// credentials, not ignored, not the data directory.
void SubfoldersOf(const std::string& dir, const std::string& root,
                  const std::vector<std::string>& ignored, const StoreExclusion& exclusion,
                  std::vector<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    std::string child = it->path().string();
    std::string name = it->path().filename().string();
    if (IsSecretName(name) || isIgnored(child, root, ignored) || exclusion.InsideDataDir(child)) {
      continue;
    }
    out.push_back(child);
    SubfoldersOf(child, root, ignored, exclusion, out);
  }
}

// Why a watched folder can no longer be indexed, or "" while it can.
std::string Unusable(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kGoneReason;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return kUnreadableReason;
  ::closedir(d);
  return "";
}

}  // namespace

// Turns the background indexing's progress into the files' states.
class FolderWatcher::Sink : public ProgressSink {
 public:
  explicit Sink(FolderWatcher* owner) : owner_(owner) {}
  void Start(const std::string&) override {}
  void Set(const std::string&, const Progress& progress) override { owner_->Progressed(progress); }
  void Finish(const std::string&) override {}

 private:
  FolderWatcher* owner_;
};

FolderWatcher::FolderWatcher(WatchOptions options)
    : options_(options), sink_(std::make_shared<Sink>(this)) {}

FolderWatcher::~FolderWatcher() {
  stop_.request_stop();
  watch_thread_.request_stop();
  index_thread_.request_stop();
  if (watch_) watch_->Wake();
  ready_cv_.notify_all();
  if (watch_thread_.joinable()) watch_thread_.join();
  if (index_thread_.joinable()) index_thread_.join();
}

std::shared_ptr<ProgressSink> FolderWatcher::ProgressOut() { return sink_; }

void FolderWatcher::Start(const ChatService& service) {
  // The background's calls keep within a quarter of the cap and end when the watcher does.
  auto share = std::make_shared<UpstreamCallShare>(BackgroundCallPlaces(UpstreamCallLimit()));
  parts_ =
      IndexerParts{std::make_shared<const Client>(
                       service.Client->WithShare(std::move(share)).WithStop(stop_.get_token())),
                   service.Windows, service.Settings, service.DataStore, service.Failures};
  auto opened = OpenDirWatch();
  if (!opened) {
    Logf("[Watch] {}; folders are checked when a question names them", opened.error().message);
  } else {
    watch_ = std::move(*opened);
  }
  const Store& store = *parts_.store;
  std::set<std::string> folders;
  size_t conversations = 0;
  for (const std::string& id : store.ConversationIds()) {
    auto chat = store.ChatFilesOf(id);
    if (!chat) continue;
    const auto& named = chat->Folders;
    if (!named) continue;
    ++conversations;
    folders.insert(named->begin(), named->end());
  }
  {
    std::lock_guard lock(mutex_);
    for (const std::string& folder : folders) WatchRoot(folder);
    Logf("[Watch] {} folders of {} conversations, {} watches (MAX_WATCHES={})", folders.size(),
         conversations, dirs_.size(), options_.max_watches);
  }
  if (!watch_) return;
  watch_thread_ = std::jthread([this](const std::stop_token& stop) { WatchLoop(stop); });
  index_thread_ = std::jthread([this](const std::stop_token& stop) { IndexLoop(stop); });
}

void FolderWatcher::FoldersNamed(const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  for (const std::string& folder : folders) {
    // A folder beyond the limit is not tried again at every question: only one that stopped
    // (it may be back) or is new.
    auto known = roots_.find(folder);
    if (known != roots_.end() && known->second.state != "stopped") continue;
    WatchRoot(folder);
  }
}

std::vector<Notice> FolderWatcher::NoticesFor(const std::string& conversation_id,
                                              const std::vector<std::string>& folders) {
  std::lock_guard lock(mutex_);
  std::vector<Notice> out;
  for (const std::string& folder : folders) {
    auto root = roots_.find(folder);
    if (root == roots_.end() || root->second.state != "stopped") continue;
    if (told_.emplace(conversation_id, folder).second) {
      AddNotice(out, folder, root->second.reason);
    }
  }
  return out;
}

std::map<std::string, WatchedFile> FolderWatcher::Files() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, WatchedFile> out;
  for (const auto& [path, f] : files_) out.emplace(path, WatchedFile{path, f.state, f.reason});
  return out;
}

std::vector<WatchedFolder> FolderWatcher::Folders() const {
  std::lock_guard lock(mutex_);
  std::vector<WatchedFolder> out;
  out.reserve(roots_.size());
  for (const auto& [path, r] : roots_) out.push_back(WatchedFolder{path, r.state, r.reason});
  return out;
}

bool FolderWatcher::Covers(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(
      roots_, [&](const auto& r) { return r.second.state == "watched" && Within(path, r.first); });
}

// Watches the folder and every folder below it, or none of them: a tree partly watched would
// miss changes without saying so. Beyond the limit the folder falls back to the question-time
// check.
void FolderWatcher::WatchRoot(const std::string& root) {
  Root& r = roots_[root];
  DropWatches(r);
  r.reason.clear();
  if (!watch_) {
    r.state = "unwatched";
    r.reason = "folder watching is not available on this system";
    return;
  }
  if (std::string problem = Unusable(root); !problem.empty()) {
    StopRoot(root, problem);
    return;
  }
  std::vector<int> watches;
  if (auto full = AddTree(root, watches)) {
    r.watches = std::move(watches);
    DropWatches(r);
    FallBack(root, *full);
    return;
  }
  r.state = "watched";
  r.watches = std::move(watches);
  // What changed while nobody watched is indexed once the folder is quiet.
  dirty_[root] = Clock::now();
}

// Adds watches for dir and its subfolders to out. When the limit or the system's watches run
// out, returns which one (the watches added so far stay in out, for the caller to drop).
std::optional<std::string> FolderWatcher::AddTree(const std::string& dir, std::vector<int>& out) {
  std::vector<std::string> tree{dir};
  SubfoldersOf(dir, dir, loadIgnorePatterns("ignore_path.txt"), StoreExclusion(*parts_.store),
               tree);
  for (const std::string& folder : tree) {
    auto added = watch_->Add(folder);
    bool full = added ? (!dirs_.contains(*added) && dirs_.size() >= options_.max_watches)
                      : added.error().kind == ErrorKind::kResourceExhausted;
    if (full) {
      if (added) watch_->Remove(*added);
      return added ? "MAX_WATCHES=" + std::to_string(options_.max_watches)
                   : std::string("the system's limit on watches");
    }
    if (!added) continue;  // removed meanwhile: its parent's event says so
    Dir& d = dirs_[*added];
    d.path = folder;
    ++d.roots;
    out.push_back(*added);
  }
  return std::nullopt;
}

void FolderWatcher::DropWatches(Root& root) {
  for (int wd : root.watches) {
    auto d = dirs_.find(wd);
    if (d == dirs_.end() || --d->second.roots > 0) continue;
    dirs_.erase(d);
    watch_->Remove(wd);
  }
  root.watches.clear();
}

void FolderWatcher::StopRoot(const std::string& root, std::string reason) {
  Root& r = roots_[root];
  DropWatches(r);
  dirty_.erase(root);
  std::erase(ready_, root);
  if (r.state != "stopped") Logf("[Watch] stopped watching {}: {}", LogText(root), reason);
  r.state = "stopped";
  r.reason = std::move(reason);
  std::erase_if(files_, [&](const auto& f) { return Within(f.first, root); });
  // Every conversation that holds the folder is told again.
  std::erase_if(told_, [&](const auto& t) { return t.second == root; });
}

void FolderWatcher::FallBack(const std::string& root, const std::string& why) {
  Root& r = roots_[root];
  r.state = "unwatched";
  r.reason = "beyond the watch limit (" + why + "); checked when a question names it";
  dirty_.erase(root);
  if (limit_logged_) return;
  limit_logged_ = true;
  Logf(
      "[Watch] watch limit reached ({}): {} and further folders are checked when a question "
      "names them",
      why, LogText(root));
}

void FolderWatcher::MarkDirty(const std::string& dir, Clock::time_point now) {
  for (const auto& [path, r] : roots_) {
    if (r.state == "watched" && Within(dir, path)) dirty_[path] = now;
  }
}

void FolderWatcher::Handle(const DirEvent& event, Clock::time_point now) {
  if (event.kind == DirEventKind::kOverflow) {
    for (const auto& [path, r] : roots_) {
      if (r.state == "watched") dirty_[path] = now;
    }
    return;
  }
  auto d = dirs_.find(event.watch);
  if (d == dirs_.end()) return;
  const std::string dir = d->second.path;
  const std::string path = dir + fs::path::preferred_separator + event.name;
  if (event.kind == DirEventKind::kGone) {
    DirGone(event.watch, dir);
  } else if (event.kind == DirEventKind::kSubfolder) {
    SubfolderAdded(path);
  } else if (!event.name.empty()) {
    FileChanged(path);
  }
  MarkDirty(dir, now);
}

// A watched folder went away: its watch is forgotten, and a watched root that was this folder
// stops being watched, with why.
void FolderWatcher::DirGone(int watch, const std::string& dir) {
  std::vector<std::string> stopped;
  for (auto& [path, r] : roots_) {
    if (path == dir && r.state == "watched") stopped.push_back(path);
    std::erase(r.watches, watch);
  }
  dirs_.erase(watch);
  for (const std::string& root : stopped) {
    std::string problem = Unusable(root);
    StopRoot(root, problem.empty() ? kGoneReason : problem);
  }
}

// A new folder in a watched tree gets its watches at once; a tree that no longer fits falls
// back to the question-time check.
void FolderWatcher::SubfolderAdded(const std::string& path) {
  for (auto& entry : roots_) {
    Root& r = entry.second;
    if (r.state != "watched" || !Within(path, entry.first)) continue;
    std::optional<std::string> full = AddTree(path, r.watches);
    if (!full.has_value()) continue;
    DropWatches(r);
    FallBack(entry.first, *full);
  }
}

// A file changed (or went): it is marked changed, or changed again while queued or indexing; a
// file that went before it was queued is forgotten.
void FolderWatcher::FileChanged(const std::string& path) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    FileState& f = files_[path];
    if (f.state == "queued" || f.state == "indexing") {
      f.changed_again = true;
    } else {
      f = FileState{"changed", "", false};
    }
  } else if (auto f = files_.find(path); f != files_.end() && f->second.state == "changed") {
    files_.erase(f);
  }
}

void FolderWatcher::WatchLoop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    auto wait = std::chrono::milliseconds(1000);
    {
      std::lock_guard lock(mutex_);
      for (const auto& [root, last] : dirty_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last + options_.quiet -
                                                                          Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(10), wait);
      }
    }
    std::vector<DirEvent> events = watch_->Wait(wait);
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    for (const DirEvent& e : events) Handle(e, now);
    bool any = false;
    for (auto it = dirty_.begin(); it != dirty_.end();) {
      if (now - it->second < options_.quiet) {
        ++it;
        continue;
      }
      if (std::ranges::find(ready_, it->first) == ready_.end()) ready_.push_back(it->first);
      it = dirty_.erase(it);
      any = true;
    }
    if (any) ready_cv_.notify_one();
  }
}

void FolderWatcher::IndexLoop(const std::stop_token& stop) {
  for (;;) {
    std::string root;
    {
      std::unique_lock lock(mutex_);
      if (!ready_cv_.wait(lock, stop, [&] { return !ready_.empty(); })) return;
      root = ready_.front();
      ready_.pop_front();
    }
    IndexRoot(root);
  }
}

// The folder's files that are new or changed since they were indexed, marked queued; those that
// failed as they are now are marked failed; states of files found indexed are cleared.
std::vector<std::string> FolderWatcher::SelectChanged(const std::string& root) {
  const Store& store = *parts_.store;
  StoreExclusion exclusion(store);
  std::vector<std::string> listed = ListFiles(root, &exclusion);
  auto registry = store.Registry();
  std::vector<std::string> changed;
  std::vector<std::pair<std::string, std::string>> failed;
  for (const std::string& file : listed) {
    if (registry) {
      auto entry = (*registry)->Files.find(file);
      if (entry != (*registry)->Files.end() && !IsFileChanged(file, entry->second) &&
          RecordsBelongToEntry(store, file, entry->second)) {
        continue;
      }
    }
    if (auto reason = parts_.failures->FailedAsItIs(file)) {
      failed.emplace_back(file, *reason);
    } else {
      changed.push_back(file);
    }
  }
  std::lock_guard lock(mutex_);
  std::set<std::string> pending(changed.begin(), changed.end());
  std::erase_if(files_, [&](const auto& f) {
    return Within(f.first, root) && !pending.contains(f.first) && f.second.state != "indexing";
  });
  for (const auto& [file, reason] : failed) files_[file] = FileState{"failed", reason, false};
  for (const std::string& file : changed) files_[file] = FileState{"queued", "", false};
  return changed;
}

void FolderWatcher::IndexRoot(const std::string& root) {
  {
    std::lock_guard lock(mutex_);
    auto r = roots_.find(root);
    if (r == roots_.end() || r->second.state != "watched") return;
    if (std::string problem = Unusable(root); !problem.empty()) {
      StopRoot(root, problem);
      return;
    }
  }
  std::vector<std::string> files = SelectChanged(root);
  if (files.empty()) return;
  Logf("[Watch] {}: indexing {} new or changed files in the background", LogText(root),
       files.size());
  auto started = Clock::now();
  // Prompts are shaped for the indexing model's window, as a question's are. The background
  // tells no watcher of folders: it indexes only what is watched already.
  const Client& client = *parts_.client;
  int64_t window = parts_.windows ? parts_.windows->For(client.Model) : client.ContextTokens;
  const Indexer indexer(std::make_shared<const Client>(client.WithContextTokens(window)),
                        parts_.settings, parts_.store, parts_.failures);
  // The same stop as the client's: the watcher's.
  const RequestContext background{"", stop_.get_token(), sink_, {}};
  std::vector<IndexedFile> done = indexer.IndexFilesNow(background, files);
  size_t stored = 0;
  std::lock_guard lock(mutex_);
  for (const IndexedFile& f : done) {
    auto state = files_.find(f.path);
    if (f.stored) ++stored;
    if (state == files_.end()) continue;
    if (state->second.changed_again) {
      state->second = FileState{"changed", "", false};
    } else if (f.stored || f.problem == "no text to index") {
      files_.erase(state);
    } else {
      state->second = FileState{"failed", f.problem, false};
    }
  }
  Logf("[Watch] {}: {} indexed, {} not ({:.1f}s)", LogText(root), stored, done.size() - stored,
       std::chrono::duration<double>(Clock::now() - started).count());
}

void FolderWatcher::Progressed(const Progress& progress) {
  std::lock_guard lock(mutex_);
  for (const FileProgress& f : progress.files) {
    auto state = files_.find(f.path);
    if (state == files_.end() || state->second.state == "changed") continue;
    if (f.state == "converting" || f.state == "segmenting" || f.state == "summarising") {
      state->second.state = "indexing";
    }
  }
}

}  // namespace quirevo
