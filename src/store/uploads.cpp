#include "store/uploads.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "store/filestore.h"
#include "store/storage_paths.h"
#include "util/path.h"
#include "util/text.h"

namespace quirevo {
namespace {

constexpr std::string_view kReplaced = "/\\<>:\"|?*";
constexpr int kMaxNumber = 10000;
// Deepest subfolder an upload may name: far more than real folders nest.
constexpr size_t kMaxUploadFolderDepth = 32;

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Length of the UTF-8 sequence starting at text[at], 0 when the bytes there are not one.
size_t SequenceLength(std::string_view text, size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  size_t n = lead < 0x80           ? 1
             : (lead >> 5) == 0x6  ? 2
             : (lead >> 4) == 0xE  ? 3
             : (lead >> 3) == 0x1E ? 4
                                   : 0;
  if (n == 0 || at + n > text.size()) return 0;
  return IsWellFormedUTF8(text.substr(at, n)) ? n : 0;
}

std::string ReplaceUnsafe(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    size_t n = SequenceLength(name, i);
    if (n == 0) {
      out += '_';
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(name[i]);
    if (n == 1 && IsControl(c)) {
      // dropped: a line break or escape in a file name only ever confuses
    } else if (n == 1 && kReplaced.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '_';
    } else {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string TrimEnds(const std::string& name) {
  size_t first = name.find_first_not_of(". ");
  if (first == std::string::npos) return "";
  size_t last = name.find_last_not_of(". ");
  return name.substr(first, last - first + 1);
}

// Cuts the stem (never the extension) so the name fits, at a UTF-8 boundary.
std::string Shorten(const std::string& name) {
  if (name.size() <= kMaxUploadNameBytes) return name;
  size_t dot = name.rfind('.');
  std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
  size_t keep = kMaxUploadNameBytes - ext.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + ext;
}

// The path with every link resolved, or "" when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool Inside(const std::string& real, const std::string& real_root) {
  return real == real_root || real.starts_with(real_root + std::string(Separator()));
}

// Creates the folder when missing; an existing folder (or a link to one) is fine.
Status MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return Ok();
  int err = errno;
  if (err == EEXIST) return Ok();
  return FailErrno("mkdir " + path, err);
}

// The uploads folder, created when missing, by its real path.
Result<std::string> RealUploadsDir(const std::string& uploads_dir) {
  auto absolute = AbsolutePath(uploads_dir);
  if (!absolute) return Fail("cannot resolve " + uploads_dir);
  std::error_code ec;
  std::filesystem::create_directories(*absolute, ec);
  if (ec) return Failf("mkdir {}: {}", *absolute, ec.message());
  std::string real = RealPath(*absolute);
  if (real.empty()) {
    int err = errno;
    return FailErrno("resolve " + *absolute, err);
  }
  return real;
}

// Walks (and creates) the subfolder's safe parts below root; each step must stay inside.
Result<std::string> SubFolder(const std::string& root, std::string_view folder) {
  std::vector<std::string_view> parts = Split(folder, '/');
  if (parts.size() > kMaxUploadFolderDepth) return Fail("the folder is nested too deeply");
  std::string dir = root;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    dir = JoinPath({dir, SafeUploadName(part)});
    QUIREVO_TRY(MakeFolder(dir));
    std::string real = RealPath(dir);
    if (real.empty() || !Inside(real, root)) return Fail("outside the uploads folder");
    dir = real;
  }
  return dir;
}

}  // namespace

std::string SafeUploadName(std::string_view name) {
  std::string safe = Shorten(TrimEnds(ReplaceUnsafe(name)));
  safe = TrimEnds(safe);
  if (safe.empty()) return "upload";
  // What is left can only be refused as a Windows device name ("CON", "nul.txt").
  if (!ValidateConversationID(safe)) safe.insert(0, "_");
  return safe;
}

std::string NumberedName(std::string_view name, int n) {
  if (n < 2) return std::string(name);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Result<std::string> StoreUpload(const std::string& uploads_dir, std::string_view folder,
                                std::string_view name, std::string_view content) {
  auto root = RealUploadsDir(uploads_dir);
  if (!root) return Wrap("store upload", root.error());
  auto dir = SubFolder(*root, folder);
  if (!dir) return Wrap("store upload", dir.error());
  std::string safe = SafeUploadName(name);
  auto stored = WriteNewFile(
      content,
      [&](int n) {
        return JoinPath({*dir, NumberedName(safe, n)});
      },
      kMaxNumber);
  if (!stored) return Wrap("store upload", stored.error());
  return stored;
}

Result<std::string> CreateUploadFolder(const std::string& uploads_dir, std::string_view name) {
  auto root = RealUploadsDir(uploads_dir);
  if (!root) return Wrap("create upload folder", root.error());
  std::string safe = SafeUploadName(name);
  for (int n = 1; n <= kMaxNumber; ++n) {
    std::string path = JoinPath({*root, NumberedName(safe, n)});
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    int err = errno;
    if (err != EEXIST) return Wrap("create upload folder", FailErrno("mkdir " + path, err).error());
  }
  return Fail("create upload folder: too many folders named " + safe);
}

}  // namespace quirevo
