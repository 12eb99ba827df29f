#include "store/recovery.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "store/filelock.h"
#include "store/storage_paths.h"

namespace quirevo {
namespace {

// The writer's process id in "<name>.tmp-<pid>-<n>", or 0 when the name is not of that form.
long TempFileOwner(std::string_view name) {
  size_t at = name.rfind(".tmp-");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = name.substr(at + 5);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 >= rest.size()) return 0;
  long pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return 0;
  for (char c : rest.substr(dash + 1)) {
    if (c < '0' || c > '9') return 0;
  }
  return pid;
}

bool ProcessRuns(long pid) {
  if (pid == static_cast<long>(::getpid())) return false;  // at start, nothing is ours yet
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

Leftovers RemoveLeftovers(const std::string& data_dir) {
  namespace fs = std::filesystem;
  Leftovers removed;
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return removed;
  // Links are not followed: only the data directory's own files are looked at.
  for (auto it = fs::recursive_directory_iterator(
           data_dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    long owner = TempFileOwner(it->path().filename().native());
    if (owner != 0 && !ProcessRuns(owner) && fs::remove(it->path(), ec)) ++removed.temp_files;
  }
  DataPaths paths = NewDataPaths(data_dir);
  ec.clear();
  for (auto it = fs::directory_iterator(paths.LocksDir(), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The store's own lock files (files.json, conversations) are removed by their holders as
    // they release them; one that is left was held by a process that ended.
    std::string name = it->path().filename().string();
    if (name == "files.json.lock" || name.starts_with("chat-")) {
      if (RemoveFreeLock(it->path().string())) ++removed.lock_files;
      continue;
    }
    if (it->path().extension() == ".lock" && RemoveLockIfDead(it->path().string())) {
      ++removed.lock_files;
    }
  }
  return removed;
}

}  // namespace quirevo
