#include "store/write_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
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

}  // namespace

void WriteBatch::Add(std::string path, std::string content) {
  items_.push_back({std::move(path), std::move(content)});
}

std::vector<Status> WriteBatch::Commit() {
  std::vector<Item> items = std::move(items_);
  items_.clear();
  std::vector<Status> results(items.size());
  std::vector<std::string> temps(items.size());
  std::set<std::string> folders;
  std::set<std::string> made;

  // 1. Every content into a temporary file beside its destination.
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& path = items[i].path;
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty() && made.insert(parent.string()).second) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        results[i] = Failf("mkdir {}: {}", parent.string(), ec.message());
        made.erase(parent.string());
        continue;
      }
    }
    std::string tmp = TempName(path);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
      results[i] = FailErrno("open " + path, errno);
      continue;
    }
    Status written = WriteAll(fd.get(), path, items[i].content);
    if (!written) {
      ::unlink(tmp.c_str());
      results[i] = written;
      continue;
    }
    temps[i] = std::move(tmp);
    folders.insert(parent.empty() ? "." : parent.string());
  }

  // 2. The contents are durable before any name points at them, so a crash never leaves a
  // renamed file with missing data.
  std::vector<std::string> written;
  for (const std::string& t : temps) {
    if (!t.empty()) written.push_back(t);
  }
  if (written.empty()) return results;
  if (auto flushed = Flush(folders, written); !flushed) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (temps[i].empty()) continue;
      ::unlink(temps[i].c_str());
      results[i] = flushed;
    }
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
    for (size_t i = 0; i < items.size(); ++i) {
      if (!temps[i].empty()) results[i] = flushed;
    }
  }
  return results;
}

}  // namespace quirevo
