/*
 * Keeps the record of which files and folders belong to a conversation and which the user took out
 * of it. Each change locks the conversation, reads the record, edits it in memory and writes it
 * back if something changed, so two changes at once cannot lose one another. AppendToChat,
 * IsRemovedFromChat and ForgetRemovalsIn work on a record the caller already holds and touch no
 * disk. The same lock guards the folder against expiry.
 */
#include "store/chat_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "store/filelock.h"
#include "store/filestore.h"
#include "util/md5.h"
#include "util/path.h"
#include "util/time_text.h"

namespace quirevo {

Result<ChatFiles> ReadChatFiles(const DataPaths& paths, const std::string& conversation_id) {
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  std::string location = paths.GetChatFilesPath(conversation_id);
  auto text = ReadWholeFile(location);
  if (!text) {
    if (text.error().kind == ErrorKind::kNotFound) {
      // A conversation with no record yet is not an error: it reads as one with no lists, which
      // the first change then fills.
      return ChatFiles{conversation_id, std::nullopt, std::nullopt, "", std::nullopt};
    }
    return Wrap("read chat files", text.error());
  }
  auto record = ParseChatFiles(*text);
  if (!record) return Wrap("parse chat files", record.error());
  return record;
}

// Takes no lock itself: a caller that read the record in order to change it must hold the
// conversation's lock from the read to this write.
Status WriteChatFiles(const DataPaths& paths, const ChatFiles& record) {
  if (auto ok = ValidateConversationID(record.ConversationID); !ok) return ok;
  return WriteFile(paths.GetChatFilesPath(record.ConversationID), WriteJSONIndent(ToJson(record)));
}

namespace {

Result<ExclusiveLock> LockChat(const DataPaths& paths, const std::string& conversation_id) {
  return ExclusiveLock::Acquire(ChatLockPath(paths, conversation_id));
}

}  // namespace

std::string ChatLockPath(const DataPaths& paths, const std::string& conversation_id) {
  // The hash gives a name of fixed length whatever the id. The file lies outside the
  // conversation's folder, so removing the folder leaves the held lock in place.
  return JoinPath({paths.LocksDir(), "chat-" + Md5Hex(conversation_id) + ".lock"});
}

// Sets the folder's times to now, which is what the expiry compares with its limit. The folder is
// looked for first, so a conversation with nothing stored gets no lock file.
Status MarkChatUsed(const DataPaths& paths, const std::string& conversation_id) {
  if (!ValidateConversationID(conversation_id)) return Ok();  // it can have nothing stored
  std::string folder = JoinPath({paths.ChatsDir, conversation_id});
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Ok();  // nothing stored for it
  auto lock = QUIREVO_TRY(LockChat(paths, conversation_id));
  // Removed in between by the expiry (which holds this lock while it removes): nothing to keep.
  if (::utimensat(AT_FDCWD, folder.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
    return FailErrno("mark conversation used", errno);
  }
  return Ok();
}

bool AppendToChat(ChatFiles& record, const std::vector<std::string>& files,
                  const std::vector<std::string>& folders) {
  bool changed = false;
  auto append = [&](std::optional<std::vector<std::string>>& items,
                    const std::vector<std::string>& entries) {
    if (entries.empty()) return;
    // The views point into the record's list and into entries, so the list must not grow while
    // they are in use. New entries are therefore gathered in added and appended after the loop.
    std::unordered_set<std::string_view> present;
    if (items) present.insert(items->begin(), items->end());
    std::vector<std::string> added;
    for (const std::string& e : entries) {
      // Also drops repeats within entries: with a present, adding b, a, b appends b once.
      if (present.insert(e).second) added.push_back(e);
    }
    if (added.empty()) return;
    // The list is created only when there is something to put in it, so an absent list is not
    // turned into an empty one.
    if (!items) items.emplace();
    items->insert(items->end(), std::make_move_iterator(added.begin()),
                  std::make_move_iterator(added.end()));
    changed = true;
  };
  append(record.Files, files);
  append(record.Folders, folders);
  return changed;
}

Status AddToChat(const DataPaths& paths, const std::string& conversation_id,
                 const std::vector<std::string>& files, const std::vector<std::string>& folders) {
  if (auto ok = ValidateConversationID(conversation_id); !ok) return ok;
  if (files.empty() && folders.empty()) return Ok();
  auto lock = QUIREVO_TRY(LockChat(paths, conversation_id));
  auto record = QUIREVO_TRY(ReadChatFiles(paths, conversation_id));
  // When every entry was already there, the file and its UpdatedAt stay as they are.
  if (!AppendToChat(record, files, folders)) return Ok();
  record.UpdatedAt = NowRfc3339();
  return WriteChatFiles(paths, record);
}

namespace {

// Compares with a separator at the end of the folder, so "/a/bc" is not under "/a/b". A folder is
// not under itself; callers test equality separately.
bool Under(const std::string& path, const std::string& folder) {
  std::string base = folder;
  if (base.empty() || (base.back() != '/' && base.back() != '\\')) base += '/';
  return path.starts_with(base);
}

}  // namespace

// Returns how many entries went from both lists. With folder "/d" and files "/d/x", "/d/y" and
// "/e", removing "/d" returns 3 and leaves "/e".
Result<int64_t> RemoveFromChat(const DataPaths& paths, const std::string& conversation_id,
                               const std::string& entry_path) {
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  auto lock = QUIREVO_TRY(LockChat(paths, conversation_id));
  auto record = QUIREVO_TRY(ReadChatFiles(paths, conversation_id));
  int64_t removed = 0;
  bool was_folder = false;
  if (record.Folders) {
    removed += static_cast<int64_t>(std::erase(*record.Folders, entry_path));
    // Files below the path go with it only if it was listed as a folder; this must be known before
    // the files are looked at.
    was_folder = removed > 0;
  }
  if (record.Files) {
    removed += static_cast<int64_t>(std::erase_if(*record.Files, [&](const std::string& f) {
      return f == entry_path || (was_folder && Under(f, entry_path));
    }));
  }
  // A path found in neither list is not noted as removed, and nothing is written.
  if (removed == 0) return int64_t{0};
  if (!record.Removed) record.Removed.emplace();
  // Removing the same path again after it was added back must not note it twice.
  if (std::ranges::find(*record.Removed, entry_path) == record.Removed->end()) {
    record.Removed->push_back(entry_path);
  }
  record.UpdatedAt = NowRfc3339();
  QUIREVO_TRY(WriteChatFiles(paths, record));
  return removed;
}

// A removed folder covers everything below it, including files that were never listed one by one.
bool IsRemovedFromChat(const ChatFiles& record, const std::string& path) {
  if (!record.Removed) return false;
  return std::ranges::any_of(*record.Removed, [&](const std::string& removed) {
    return path == removed || Under(path, removed);
  });
}

// Naming "/d" forgets the removals of "/d" and "/d/x"; naming "/d/x" leaves a removal of "/d" in
// place. Returns whether the record changed, so that the caller knows to save it.
bool ForgetRemovalsIn(ChatFiles& record, const std::vector<std::string>& named) {
  if (!record.Removed || named.empty()) return false;
  size_t forgotten = std::erase_if(*record.Removed, [&](const std::string& removed) {
    return std::ranges::any_of(
        named, [&](const std::string& n) { return removed == n || Under(removed, n); });
  });
  return forgotten > 0;
}

// Adding entries does not clear their removals, as AddToChat leaves that list alone; this is the
// separate step that does.
Status ForgetRemovals(const DataPaths& paths, const std::string& conversation_id,
                      const std::vector<std::string>& named) {
  QUIREVO_TRY(ValidateConversationID(conversation_id));
  auto lock = QUIREVO_TRY(LockChat(paths, conversation_id));
  auto record = QUIREVO_TRY(ReadChatFiles(paths, conversation_id));
  if (!ForgetRemovalsIn(record, named)) return Ok();
  record.UpdatedAt = NowRfc3339();
  return WriteChatFiles(paths, record);
}

Status AddFileToChat(const DataPaths& paths, const std::string& conversation_id,
                     const std::string& file_path) {
  return AddToChat(paths, conversation_id, {file_path}, {});
}

Status AddFolderToChat(const DataPaths& paths, const std::string& conversation_id,
                       const std::string& folder_path) {
  return AddToChat(paths, conversation_id, {}, {folder_path});
}

}  // namespace quirevo
