// Notices of changes inside folders, from the system: inotify on Linux, nothing elsewhere (Open
// fails, and callers fall back to checking files when a question names them). One folder per
// watch: a watch sees its folder's own entries, not those of its subfolders. Add, Remove and Wake
// may be called from any thread; Wait from one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace quirevo {

enum class DirEventKind {
  kChanged,    // an entry was written, created, removed, renamed or had its times changed
  kSubfolder,  // a folder appeared inside the watched one (created or moved in)
  kGone,       // the watched folder itself was removed, moved away or unmounted; the watch ended
  kOverflow,   // the system dropped events: anything may have changed
};

struct DirEvent {
  int watch = -1;  // -1 with kOverflow
  DirEventKind kind = DirEventKind::kChanged;
  std::string name;  // the entry inside the watched folder; "" for the folder itself
};

class DirWatch {
 public:
  virtual ~DirWatch() = default;
  // Starts watching one folder (a link to a folder is followed). Fails with "watch <folder>: ..."
  // of kind kNotFound, kPermission, kResourceExhausted when the system has no watch left, or kIO.
  [[nodiscard]] virtual Result<int> Add(const std::string& folder) = 0;
  virtual void Remove(int watch) = 0;
  // Waits until events arrive, Wake is called or the timeout passes; returns the events (none on
  // a timeout or a wake).
  virtual std::vector<DirEvent> Wait(std::chrono::milliseconds timeout) = 0;
  // Ends a Wait in progress (or the next one) at once.
  virtual void Wake() = 0;
};

// Opens the system's folder watching. Fails with "folder watching: ..." when the system has none
// or it cannot be opened.
[[nodiscard]] Result<std::unique_ptr<DirWatch>> OpenDirWatch();

}  // namespace quirevo
