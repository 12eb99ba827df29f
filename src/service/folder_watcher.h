// Keeps the folders that conversations named indexed between questions. Each such folder and its
// subfolders are watched for changes (util/dir_watch); once a folder has been quiet for a moment,
// what is new or changed in it is indexed in the background through the question's own indexing
// path, with a share of the upstream calls, so a question that arrives meanwhile waits for the
// file's lock and uses what was stored. Folders beyond the watch limit, and every folder where
// the system has no watching, are checked when a question names them, as without a watcher.
// Thread-safe: questions tell it of folders, and the page asks for states, on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service/chat_service.h"
#include "util/dir_watch.h"

namespace quirevo {

inline constexpr size_t kDefaultMaxWatches = 4096;
inline constexpr std::chrono::milliseconds kDefaultWatchQuiet{2000};

struct WatchOptions {
  size_t max_watches = kDefaultMaxWatches;  // folders watched at once, subfolders included
  std::chrono::milliseconds quiet = kDefaultWatchQuiet;  // a folder's calm before it is indexed
};

// A file of a watched folder that is not simply indexed: "changed" (waiting for its folder to be
// quiet), "queued", "indexing" or "failed" (with the reason).
struct WatchedFile {
  std::string path;
  std::string state;
  std::string reason;
};

// A folder conversations named: "watched", "unwatched" (beyond the limit, or no watching on this
// system: checked when a question names it) or "stopped" (deleted or unreadable), with why.
struct WatchedFolder {
  std::string path;
  std::string state;
  std::string reason;
};

class FolderWatcher : public FolderWatchSink {
 public:
  explicit FolderWatcher(WatchOptions options);
  // Stops both threads; background calls in flight end at once.
  ~FolderWatcher() override;
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts watching, indexing in the background with the service's client (within a share of
  // the call limit, stopped with the watcher), settings, store and failures: restores the folders
  // of the stored conversations, checks them once for what changed while the server was down,
  // and starts the threads. Without the system's watching it logs so once and every folder is
  // checked at question time.
  void Start(const ChatService& service);
  // Where the background indexing reports its progress (the files' states come from it).
  std::shared_ptr<ProgressSink> ProgressOut();

  void FoldersNamed(const std::vector<std::string>& folders) override;
  std::vector<Notice> NoticesFor(const std::string& conversation_id,
                                 const std::vector<std::string>& folders) override;

  // The files that are not simply indexed, by path.
  std::map<std::string, WatchedFile> Files() const;
  // Every folder conversations named, by path.
  std::vector<WatchedFolder> Folders() const;
  // True when the folder lies in (or is) a watched folder.
  bool Covers(const std::string& path) const;

 private:
  struct Root {
    std::string state;  // as in WatchedFolder
    std::string reason;
    std::vector<int> watches;
  };
  struct Dir {
    std::string path;
    int roots = 0;  // watched folders whose tree holds it
  };
  struct FileState {
    std::string state;
    std::string reason;
    bool changed_again = false;  // changed while queued or indexing
  };
  class Sink;

  void WatchRoot(const std::string& root);                                            // mutex_ held
  std::optional<std::string> AddTree(const std::string& dir, std::vector<int>& out);  // held
  void DropWatches(Root& root);                                                       // mutex_ held
  void StopRoot(const std::string& root, std::string reason);                         // mutex_ held
  void FallBack(const std::string& root, const std::string& why);                     // mutex_ held
  void Handle(const DirEvent& event, std::chrono::steady_clock::time_point now);      // mutex_ held
  void DirGone(int watch, const std::string& dir);                                    // mutex_ held
  void SubfolderAdded(const std::string& path);                                       // mutex_ held
  void FileChanged(const std::string& path);                                          // mutex_ held
  void MarkDirty(const std::string& dir, std::chrono::steady_clock::time_point now);
  void WatchLoop(const std::stop_token& stop);
  void IndexLoop(const std::stop_token& stop);
  void IndexRoot(const std::string& root);
  std::vector<std::string> SelectChanged(const std::string& root);
  void Progressed(const Progress& progress);

  // Builds the background's indexer; set by Start before the threads start, read-only after.
  struct IndexerParts {
    std::shared_ptr<const Client> client;   // bound to stop_, within the background's share
    std::shared_ptr<ModelWindows> windows;  // optional
    ChatSettings settings;
    std::shared_ptr<const Store> store;
    std::shared_ptr<IndexFailures> failures;
  };

  const WatchOptions options_;
  std::shared_ptr<Sink> sink_;
  IndexerParts parts_;
  std::stop_source stop_;
  std::unique_ptr<DirWatch> watch_;  // none: no watching on this system

  mutable std::mutex mutex_;
  std::condition_variable_any ready_cv_;
  std::map<std::string, Root> roots_;
  std::unordered_map<int, Dir> dirs_;
  std::map<std::string, FileState> files_;
  std::map<std::string, std::chrono::steady_clock::time_point> dirty_;  // root → last change
  std::deque<std::string> ready_;                                       // quiet roots to index
  std::set<std::pair<std::string, std::string>> told_;  // (conversation, folder) notices shown
  bool limit_logged_ = false;

  std::jthread watch_thread_;
  std::jthread index_thread_;
};

}  // namespace quirevo
