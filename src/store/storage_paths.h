// The data directory's layout: the paths of the registry, the per-file folders (named from the
// file path's MD5 and a safe form of the path) and the conversations' folders. Pure string
// computations apart from InitDataDir and InitFileDir, which create folders.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quirevo {

struct DataPaths {
  std::string DataDir;   // as configured
  std::string FilesDir;  // DataDir/files
  std::string ChatsDir;  // DataDir/chats

  std::string GetFileDir(std::string_view file_path) const;
  std::string GetFileOutlinePath(std::string_view file_path) const;
  std::string GetFileSourcePath(std::string_view file_path) const;
  std::string GetChunksJSONPath(std::string_view file_path) const;
  std::string GetFileSummaryPath(std::string_view file_path) const;
  std::string GetRegistryPath() const;
  // The conversation id must have been checked with ValidateConversationID.
  std::string GetChatFilesPath(std::string_view conversation_id) const;
  // Folder for the locks that serialise updates of shared store files.
  std::string LocksDir() const;
  // Folder of the files people bring in through the page (DataDir/uploads).
  std::string UploadsDir() const;
  // The memory of files whose indexing failed (DataDir/index-failures.json).
  std::string IndexFailuresPath() const;

  // Creates the per-file folder with its parents; returns the file system's error.
  Status InitFileDir(std::string_view file_path) const;
};

// Computes the three paths; touches nothing.
DataPaths NewDataPaths(std::string_view data_dir);

// Creates the files and chats folders. Fails with "create data dir {}: {cause}".
Result<DataPaths> InitDataDir(std::string_view data_dir);

// Every backslash, slash and colon becomes "_", then leading "_" are dropped.
std::string SafeFileName(std::string_view path);

// 32 lowercase hex digits of the MD5 of the path bytes.
std::string pathHash(std::string_view path);

// Longest folder name most file systems accept.
inline constexpr size_t kMaxNameBytes = 255;

// Refuses ids that are not one plain folder name: empty, "." or "..", with a slash, backslash,
// control character or one of <>:"|?*, or a Windows device name. Fails with
// "invalid conversation id {quoted}".
Status ValidateConversationID(std::string_view id);

}  // namespace quirevo
