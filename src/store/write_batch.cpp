#include "store/write_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>

#include "util/unique_fd.h"

namespace quirevo {
namespace {

std::string TempName(const std::string& path) {
  // The form WriteFile uses ("<name>.tmp-<pid>-<n>"), so that leftovers of a killed process
  // are recognised and removed at start; numbers of their own keep the two writers apart.
  static std::atomic<uint64_t> counter{uint64_t{1} << 40};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

Status WriteAll(int fd, const std::string& path, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write " + path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

// Makes everything written so far below each folder durable. With syncfs one call covers a
// whole file system; elsewhere every listed file and folder is flushed on its own.
Status Flush(const std::set<std::string>& folders, const std::vector<std::string>& files) {
#ifdef __linux__
  std::set<dev_t> done;
  for (const std::string& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || done.contains(st.st_dev)) continue;
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return FailErrno("open " + folder, errno);
    if (::syncfs(fd.get()) != 0) return FailErrno("sync " + folder, errno);
    done.insert(st.st_dev);
  }
  (void)files;
#else
  for (const auto& list : {std::vector<std::string>(folders.begin(), folders.end()), files}) {
    for (const std::string& path : list) {
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      if (::fsync(fd.get()) != 0) return FailErrno("sync " + path, errno);
    }
  }
#endif
  return Ok();
}

// Creates the folder of a destination, once per batch.
Status MakeParent(const std::filesystem::path& parent, std::set<std::string>& made) {
  if (parent.empty() || made.contains(parent.string())) return Ok();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Failf("mkdir {}: {}", parent.string(), ec.message());
  made.insert(parent.string());
  return Ok();
}

// Writes content into a new temporary file beside path; returns the temporary file's name.
Result<std::string> WriteTemp(const std::string& path, std::string_view content) {
  std::string tmp = TempName(path);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(FailErrno("open " + path, errno).error());
  if (Status written = WriteAll(fd.get(), path, content); !written) {
    ::unlink(tmp.c_str());
    return std::unexpected(written.error());
  }
  return tmp;
}

// Fails every file that still has its temporary file (removed when remove is set).
void FailPending(std::vector<Status>& results, const std::vector<std::string>& temps,
                 const Status& why, bool remove) {
  for (size_t i = 0; i < temps.size(); ++i) {
    if (temps[i].empty()) continue;
    if (remove) ::unlink(temps[i].c_str());
    results[i] = why;
  }
}

}  // namespace

size_t WriteBatch::Add(std::string path, std::string content) {
  items_.push_back({std::move(path), std::move(content)});
  return items_.size() - 1;
}

void WriteBatch::Add(std::string path, std::string content, Status& outcome) {
  items_.push_back({std::move(path), std::move(content), &outcome});
}

std::vector<Status> WriteBatch::Commit() {
  std::vector<Item> items = std::move(items_);
  items_.clear();
  std::vector<Status> results = WriteItems(items);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].outcome != nullptr) *items[i].outcome = results[i];
  }
  return results;
}

std::vector<Status> WriteBatch::WriteItems(const std::vector<Item>& items) {
  std::vector<Status> results(items.size());
  std::vector<std::string> temps(items.size());  // set while a file awaits its rename
  std::set<std::string> folders;
  std::set<std::string> made;

  // 1. Every content into a temporary file beside its destination.
  for (size_t i = 0; i < items.size(); ++i) {
    std::filesystem::path parent = std::filesystem::path(items[i].path).parent_path();
    results[i] = MakeParent(parent, made);
    if (!results[i]) continue;
    auto tmp = WriteTemp(items[i].path, items[i].content);
    if (!tmp) {
      results[i] = std::unexpected(tmp.error());
      continue;
    }
    temps[i] = std::move(*tmp);
    folders.insert(parent.empty() ? "." : parent.string());
  }

  // 2. The contents are durable before any name points at them, so a crash never leaves a
  // renamed file with missing data.
  std::vector<std::string> written;
  std::copy_if(temps.begin(), temps.end(), std::back_inserter(written),
               [](const std::string& t) { return !t.empty(); });
  if (written.empty()) return results;
  if (auto flushed = Flush(folders, written); !flushed) {
    FailPending(results, temps, flushed, /*remove=*/true);
    return results;
  }

  // 3. Each rename replaces one file whole.
  for (size_t i = 0; i < items.size(); ++i) {
    if (temps[i].empty()) continue;
    if (::rename(temps[i].c_str(), items[i].path.c_str()) != 0) {
      results[i] = FailErrno("rename " + items[i].path, errno);
      ::unlink(temps[i].c_str());
      temps[i].clear();
    }
  }

  // 4. The new names are durable before the caller records them elsewhere (the registry).
  if (auto flushed = Flush(folders, {}); !flushed) {
    FailPending(results, temps, flushed, /*remove=*/false);
  }
  return results;
}

}  // namespace quirevo
