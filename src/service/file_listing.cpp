#include "service/file_listing.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/file_kind.h"
#include "service/store_exclusion.h"
#include "util/path.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace quirevo {
namespace {

constexpr std::array<std::string_view, 24> kTextExtensions = {
    ".txt",  ".md",  ".go",   ".py",  ".java", ".js",   ".ts",  ".json",
    ".yaml", ".yml", ".xml",  ".css", ".sql",  ".sh",   ".c",   ".cpp",
    ".h",    ".rs",  ".toml", ".ini", ".cfg",  ".conf", ".log", ".csv"};
// Images are documents too: scans and photographed pages are read by OCR. HTML goes through the
// converter as well: its markup is three times its text and no help to the model.
constexpr std::array<std::string_view, 22> kDocumentExtensions = {
    ".doc", ".docx", ".pdf",  ".xls",  ".xlsx", ".ppt",  ".pptx", ".png",
    ".jpg", ".jpeg", ".tif",  ".tiff", ".bmp",  ".webp", ".odt",  ".ods",
    ".odp", ".rtf",  ".epub", ".html", ".htm",  ".xhtml"};

template <size_t N>
bool HasExtension(std::string_view path, const std::array<std::string_view, N>& set) {
  std::string ext = ToLower(Extension(path));
  return std::find(set.begin(), set.end(), ext) != set.end();
}

// Whether a file is indexed: text (by name, or by content for any other name), a document, or
// compressed text. Reads the file's first bytes.
bool IsListable(const std::string& path, FileKind* kind = nullptr) {
  FileKind k = KindOfFile(path);
  if (kind != nullptr) *kind = k;
  return k == FileKind::kText || k == FileKind::kDocument || k == FileKind::kCompressedText;
}

std::string RealPathOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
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

enum class EntryKind { kFile, kDir, kLink };

struct WalkRules {
  const std::string& folder;
  const std::string& real_folder;  // the folder with every link resolved
  const std::vector<std::string>& patterns;
  const StoreExclusion* exclude;
};

struct Walked {
  std::vector<std::string> files;
  FolderSkips skipped;
};

// True for the folder itself and anything below it.
bool InsideFolder(const std::string& real, const std::string& real_folder) {
  if (real_folder == "/" || real == real_folder) return real.starts_with('/');
  return real.size() > real_folder.size() && real.starts_with(real_folder) &&
         real[real_folder.size()] == '/';
}

// A link below the folder. One whose target lies inside the folder adds nothing: the target is
// listed under its own name where the walk allows it. One that leads outside is not followed;
// it is reported when it would have been read (a listable file, or a folder).
void VisitLink(const std::string& path, const WalkRules& rules, Walked& out) {
  std::string real = RealPathOf(path);
  if (real.empty() || InsideFolder(real, rules.real_folder)) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode) || IsListable(real)) {
    out.skipped.outside_links.push_back(RelativeSlashPath(path, rules.folder));
  }
}

std::vector<std::pair<std::string, EntryKind>> ReadEntries(const std::string& path) {
  std::vector<std::pair<std::string, EntryKind>> entries;
  // Closed before descending, so a deep tree keeps one directory open at a time.
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) return entries;
  // readdir is safe on a stream no other thread reads.
  while (dirent* e = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      std::string child = path;
      child.append(Separator()).append(name);
      if (::lstat(child.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    EntryKind kind = type == DT_DIR   ? EntryKind::kDir
                     : type == DT_LNK ? EntryKind::kLink
                                      : EntryKind::kFile;
    entries.emplace_back(std::move(name), kind);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

void Walk(const std::string& path, EntryKind kind, const WalkRules& rules, Walked& out) {
  if (isIgnored(path, rules.folder, rules.patterns)) return;
  if (path != rules.folder && IsSecretName(BaseName(path))) {
    // Reported when it would have been read: a folder, or a listable file.
    if (kind != EntryKind::kFile || IsListable(path)) {
      std::string rel = RelativeSlashPath(path, rules.folder);
      out.skipped.secrets.push_back(kind == EntryKind::kDir ? rel + "/" : rel);
    }
    return;
  }
  if (kind == EntryKind::kLink) return VisitLink(path, rules, out);
  if (kind == EntryKind::kFile) {
    FileKind file_kind = FileKind::kText;
    if (IsListable(path, &file_kind)) {
      out.files.push_back(path);
    } else {
      out.skipped.unreadable.emplace_back(RelativeSlashPath(path, rules.folder), file_kind);
    }
    return;
  }
  if (rules.exclude != nullptr) {
    // Compared by identity, so the data directory is found under any name the walk meets.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && rules.exclude->IsDataDir(st.st_dev, st.st_ino)) return;
  }
  for (const auto& [name, child_kind] : ReadEntries(path)) {
    std::string child = path;
    child.append(Separator()).append(name);
    Walk(child, child_kind, rules, out);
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

std::vector<std::string> ListFiles(const std::string& folder, const StoreExclusion* exclude,
                                   FolderSkips* skipped) {
  std::vector<std::string> patterns = loadIgnorePatterns("ignore_path.txt");
  Walked out;
  // The named folder is followed when it is a link (the user chose it); links below it are
  // followed only as far as the folder reaches.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  std::string real_folder = RealPathOf(folder);
  if (real_folder.empty()) return {};
  Walk(folder, S_ISDIR(st.st_mode) ? EntryKind::kDir : EntryKind::kFile,
       WalkRules{folder, real_folder, patterns, exclude}, out);
  if (skipped != nullptr) *skipped = std::move(out.skipped);
  return std::move(out.files);
}

namespace {

// "a, b, c" of at most kMaxNamed names, then "and N more".
std::string NameList(const std::vector<std::string>& names) {
  constexpr size_t kMaxNamed = 20;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kMaxNamed; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kMaxNamed) out += " and " + std::to_string(names.size() - kMaxNamed) + " more";
  return out;
}

// "412 archives, 37 binary files": the count of each kind left out, in a fixed order.
std::string KindCounts(const std::vector<std::pair<std::string, FileKind>>& files) {
  std::string out;
  for (FileKind kind : {FileKind::kArchive, FileKind::kBinary, FileKind::kEmpty}) {
    auto count = std::ranges::count_if(files, [&](const auto& f) { return f.second == kind; });
    if (count == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}{}", count, KindNoun(kind), count == 1 ? "" : "s");
  }
  return out;
}

}  // namespace

void AddSkipNotices(const std::string& folder, const FolderSkips& skipped,
                    std::vector<Notice>& notices) {
  if (!skipped.unreadable.empty()) {
    std::vector<std::string> names;
    names.reserve(skipped.unreadable.size());
    for (const auto& [name, kind] : skipped.unreadable) names.push_back(name);
    AddNotice(notices, folder,
              fmt::format("skipped, not documents Quirevo can read: {} ({})",
                          KindCounts(skipped.unreadable), NameList(names)));
  }
  if (!skipped.outside_links.empty()) {
    AddNotice(notices, folder,
              "links leading outside the folder, not followed: " + NameList(skipped.outside_links));
  }
  if (!skipped.secrets.empty()) {
    AddNotice(
        notices, folder,
        "skipped, may hold secrets (name one directly to use it): " + NameList(skipped.secrets));
  }
}

bool IsSecretName(std::string_view name) {
  std::string lower = ToLower(name);
  // Folders and dot files without an extension are listed now that text is told by content:
  // those that hold passwords and tokens stay out.
  constexpr std::array<std::string_view, 11> kExact = {
      ".ssh",      ".gnupg",           ".git",    ".netrc", ".npmrc", ".pgpass",
      ".htpasswd", ".git-credentials", ".docker", ".aws",   ".kube"};
  constexpr std::array<std::string_view, 5> kPrefixes = {".env", "id_rsa", "id_ed25519",
                                                         "credentials", "secrets"};
  constexpr std::array<std::string_view, 2> kSuffixes = {".pem", ".key"};
  return std::ranges::find(kExact, lower) != kExact.end() ||
         std::ranges::any_of(kPrefixes, [&](auto p) { return lower.starts_with(p); }) ||
         std::ranges::any_of(kSuffixes, [&](auto p) { return lower.ends_with(p); });
}

bool IsPlainTextFile(std::string_view path) { return HasExtension(path, kTextExtensions); }
bool IsDocumentFile(std::string_view path) { return HasExtension(path, kDocumentExtensions); }

}  // namespace quirevo
