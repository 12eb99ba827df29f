#include "service/file_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "service/store_exclusion.h"
#include "util/path.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace quirevo {
namespace {

constexpr std::array<std::string_view, 25> kTextExtensions = {
    ".txt", ".md",   ".go",   ".py",  ".java", ".js",  ".ts", ".json", ".yaml",
    ".yml", ".xml",  ".html", ".css", ".sql",  ".sh",  ".c",  ".cpp",  ".h",
    ".rs",  ".toml", ".ini",  ".cfg", ".conf", ".log", ".csv"};
// Images are documents too: scans and photographed pages are read by OCR.
constexpr std::array<std::string_view, 14> kDocumentExtensions = {
    ".doc", ".docx", ".pdf",  ".xls", ".xlsx", ".ppt", ".pptx",
    ".png", ".jpg",  ".jpeg", ".tif", ".tiff", ".bmp", ".webp"};

template <size_t N>
bool HasExtension(std::string_view path, const std::array<std::string_view, N>& set) {
  std::string ext = ToLower(Extension(path));
  return std::find(set.begin(), set.end(), ext) != set.end();
}

bool IsListable(std::string_view path) {
  return HasExtension(path, kTextExtensions) || HasExtension(path, kDocumentExtensions);
}

std::string RelativeSlashPath(const std::string& entry, const std::string& folder) {
  std::string rel;
  if (entry == folder) {
    rel = ".";
  } else if (entry.size() > folder.size() && entry.compare(0, folder.size(), folder) == 0 &&
             (entry[folder.size()] == '/' || folder.back() == '/')) {
    rel = entry.substr(folder.size() + (folder.back() == '/' ? 0 : 1));
  } else {
    std::error_code ec;
    auto r = std::filesystem::path(entry).lexically_relative(folder);
    rel = r.empty() ? entry : r.string();
  }
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

struct WalkRules {
  const std::string& folder;
  const std::vector<std::string>& patterns;
  const StoreExclusion* exclude;
};

void Walk(const std::string& path, bool is_dir, const WalkRules& rules,
          std::vector<std::string>& out) {
  if (isIgnored(path, rules.folder, rules.patterns)) return;
  if (!is_dir) {
    if (IsListable(path)) out.push_back(path);
    return;
  }
  if (rules.exclude != nullptr) {
    // Compared by identity, so the data directory is found under any name the walk meets.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && rules.exclude->IsDataDir(st.st_dev, st.st_ino)) return;
  }
  std::vector<std::pair<std::string, bool>> entries;
  {
    // Closed before descending, so a deep tree keeps one directory open at a time.
    DirHandle dir(::opendir(path.c_str()));
    if (!dir) return;
    // readdir is safe on a stream no other thread reads.
    while (dirent* e = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool child_dir = false;
      if (e->d_type == DT_DIR) {
        child_dir = true;
      } else if (e->d_type == DT_UNKNOWN) {
        std::string child = path;
        child.append(Separator()).append(name);
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) continue;
        child_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::move(name), child_dir);
    }
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, child_dir] : entries) {
    std::string child = path;
    child.append(Separator()).append(name);
    Walk(child, child_dir, rules, out);
  }
}

}  // namespace

std::vector<std::string> loadIgnorePatterns(const std::string& file_name) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return {};
  std::vector<std::string> patterns;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() + 1 > 65536) break;
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    patterns.emplace_back(trimmed);
  }
  return patterns;
}

bool isIgnored(const std::string& entry_path, const std::string& folder,
               const std::vector<std::string>& patterns) {
  if (patterns.empty()) return false;
  std::string rel = RelativeSlashPath(entry_path, folder);
  std::string base = BaseName(entry_path);
  for (const std::string& p : patterns) {
    if (p.ends_with('/')) {
      std::string name = p.substr(0, p.size() - 1);
      if (base == name) return true;
      for (std::string_view part : Split(rel, '/')) {
        if (part == name) return true;
      }
    } else if (p.size() >= 2 && p.starts_with("*.")) {
      std::string_view ext = Extension(base);
      if (!ext.empty() && ToLower(ext) == ToLower(std::string_view(p).substr(1))) return true;
    } else if (base == p) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> ListFiles(const std::string& folder, const StoreExclusion* exclude) {
  std::vector<std::string> patterns = loadIgnorePatterns("ignore_path.txt");
  std::vector<std::string> out;
  // The named folder is followed when it is a link (the user chose it); nothing below it is.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return out;
  Walk(folder, S_ISDIR(st.st_mode), WalkRules{folder, patterns, exclude}, out);
  return out;
}

bool IsPlainTextFile(std::string_view path) { return HasExtension(path, kTextExtensions); }
bool IsDocumentFile(std::string_view path) { return HasExtension(path, kDocumentExtensions); }

}  // namespace quirevo
