/*
 * Turns a data directory and a file's path into the folders and file names the store uses.
 * NewDataPaths fills in the base folders, and each per-file path is built on GetFileDir, which
 * joins two levels taken from the path's hash with a readable folder name. Nothing is remembered
 * between calls, so the same path gives the same folder each time. MakeDirs does the disk work for
 * InitDataDir and InitFileDir.
 */
#include "store/storage_paths.h"

#include <filesystem>

#include "util/md5.h"
#include "util/path.h"
#include "util/text.h"

namespace quirevo {

namespace {

// A safe name too long for one folder name keeps a readable prefix and gains the full path
// hash, so it stays unique; every other name is used as it is.
std::string FolderName(std::string_view file_path) {
  std::string name = SafeFileName(file_path);
  if (name.size() <= kMaxNameBytes) return name;
  // With a limit of 255 the prefix gets 255 - 1 - 32 - 20 = 202 bytes; the underscore and the 32
  // hash digits then bring the name to 235 at most.
  constexpr size_t kPrefix = kMaxNameBytes - 1 - 32 - 20;
  size_t cut = kPrefix;
  // Do not end the prefix inside a multi-byte character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut) + "_" + pathHash(file_path);
}

Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  // A folder that already exists is no error, so repeated calls succeed.
  std::filesystem::create_directories(dir, ec);
  if (ec) return FailErrorCode(ec);
  return Ok();
}

}  // namespace

std::string SafeFileName(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\' || c == '/' || c == ':') c = '_';
  }
  // Example: "/home/a.txt" becomes "_home_a.txt" and then "home_a.txt"; a path of separators alone
  // leaves an empty name.
  size_t first = s.find_first_not_of('_');
  return first == std::string::npos ? std::string() : s.substr(first);
}

std::string pathHash(std::string_view path) { return Md5Hex(path); }

DataPaths NewDataPaths(std::string_view data_dir) {
  DataPaths p;
  p.DataDir = std::string(data_dir);
  p.FilesDir = JoinPath({data_dir, "files"});
  p.ChatsDir = JoinPath({data_dir, "chats"});
  return p;
}

Result<DataPaths> InitDataDir(std::string_view data_dir) {
  DataPaths p = NewDataPaths(data_dir);
  for (const std::string& dir : {p.FilesDir, p.ChatsDir}) {
    if (auto s = MakeDirs(dir); !s) return Wrap("create data dir " + dir, s.error());
  }
  return p;
}

std::string DataPaths::GetFileDir(std::string_view file_path) const {
  // A hash starting with "3fa9" gives files/3f/a9/name. It stays in a local because the views
  // below point into it.
  std::string h = pathHash(file_path);
  return JoinPath({FilesDir, std::string_view(h).substr(0, 2), std::string_view(h).substr(2, 2),
                   FolderName(file_path)});
}

std::string DataPaths::GetFileOutlinePath(std::string_view f) const {
  return JoinPath({GetFileDir(f), "outline"});
}
std::string DataPaths::GetFileSourcePath(std::string_view f) const {
  return JoinPath({GetFileDir(f), "source"});
}
std::string DataPaths::GetChunksJSONPath(std::string_view f) const {
  return JoinPath({GetFileDir(f), "chunks.json"});
}
std::string DataPaths::GetFileSummaryPath(std::string_view f) const {
  return JoinPath({GetFileDir(f), "summary.xml"});
}
std::string DataPaths::GetRegistryPath() const { return JoinPath({DataDir, "files.json"}); }
std::string DataPaths::GetChatFilesPath(std::string_view id) const {
  return JoinPath({ChatsDir, id, "chat-files.json"});
}
std::string DataPaths::LocksDir() const { return JoinPath({DataDir, "locks"}); }

std::string DataPaths::UploadsDir() const { return JoinPath({DataDir, "uploads"}); }

std::string DataPaths::IndexFailuresPath() const {
  return JoinPath({DataDir, "index-failures.json"});
}

Status DataPaths::InitFileDir(std::string_view file_path) const {
  return MakeDirs(GetFileDir(file_path));
}

Status ValidateConversationID(std::string_view id) {
  auto refuse = [&] { return Failf("invalid conversation id {}", Quote(id)); };
  if (id.empty() || id == "." || id == "..") return refuse();
  // Unsigned, so that the bytes of UTF-8 characters, 0x80 and up, do not turn negative and get
  // refused as control characters.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) return refuse();
    if (std::string_view("/\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return refuse();
    }
  }
  // Windows device names are refused with or without an extension ("CON", "nul.txt").
  std::string stem = ToUpper(id.substr(0, id.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  // The stem is upper case, ends at the first dot and has lost its trailing spaces, so "con .txt"
  // is refused as "CON".
  static const char* kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* d : kDevices) {
    if (stem == d) return refuse();
  }
  // Exactly four bytes: "com1.log" has the stem "COM1" and is refused, while "COM" and "COM10"
  // pass.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      ((stem[3] >= '0' && stem[3] <= '9') || stem[3] == '\xB9')) {
    return refuse();
  }
  return Ok();
}

}  // namespace quirevo
