/*
 * Splits the typed text at its last separator into a folder to list and the beginning of a name,
 * and filters that folder's items by name before asking for their kind. Offered turns each match
 * into an entry or drops it; ListedBefore then orders them, and the list is cut to the limit last.
 */
#include "service/path_completion.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "service/path_extractor.h"
#include "util/path.h"
#include "util/text.h"

namespace quirevo {

namespace fs = std::filesystem;

namespace {

// The entry a listed item offers: a folder, or a regular file with its size; nothing for a
// broken link or any other kind of file.
std::optional<PathEntry> Offered(const fs::directory_entry& item, std::string name) {
  std::error_code ec;
  fs::file_status status = fs::status(item.path(), ec);  // follows links
  if (ec) return std::nullopt;
  PathEntry entry{std::move(name), fs::is_directory(status), 0};
  if (entry.is_folder) return entry;
  if (!fs::is_regular_file(status)) return std::nullopt;
  auto size = fs::file_size(item.path(), ec);
  // A file whose size cannot be read is still offered, with size 0.
  entry.size = ec ? 0 : static_cast<int64_t>(size);
  return entry;
}

// Folders first, then names without regard to case (ties in byte order).
bool ListedBefore(const PathEntry& a, const PathEntry& b) {
  if (a.is_folder != b.is_folder) return a.is_folder;
  std::string la = ToLower(a.name), lb = ToLower(b.name);
  return la != lb ? la < lb : a.name < b.name;
}

}  // namespace

Result<PathCompletion> CompletePath(std::string_view prefix, bool hidden, size_t limit) {
  size_t cut = prefix.find_last_of("/\\");
  // The separator stays with the folder, so "/et" lists "/" for "et"; "docs/re" lists "docs/" for
  // "re", and a bare "re" lists ".".
  std::string_view folder_text = cut == std::string_view::npos ? "." : prefix.substr(0, cut + 1);
  std::string_view typed = cut == std::string_view::npos ? prefix : prefix.substr(cut + 1);
  auto folder = AbsolutePath(ExpandHome(folder_text));
  if (!folder) return Failf("no such folder {}", folder_text);

  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return Failf("no such folder {}", *folder);
  fs::directory_iterator it(*folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Failf("list {}: {}", *folder, ec.message());

  bool show_hidden = hidden || typed.starts_with('.');
  std::string wanted = ToLower(typed);
  PathCompletion out;
  out.folder = *folder;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with('.') && !show_hidden) continue;
    if (!ToLower(name).starts_with(wanted)) continue;
    if (auto entry = Offered(*it, std::move(name))) out.entries.push_back(std::move(*entry));
  }
  // A listing that breaks off midway fails as a whole; the entries gathered so far are dropped.
  if (ec) return Failf("list {}: {}", *folder, ec.message());

  // Directory order is unspecified, so sorting must precede the cut: with limit 2, "b.txt",
  // "a.txt" and folder "z" give "z", "a.txt".
  std::sort(out.entries.begin(), out.entries.end(), ListedBefore);
  if (out.entries.size() > limit) {
    out.entries.resize(limit);
    out.truncated = true;
  }
  return out;
}

}  // namespace quirevo
