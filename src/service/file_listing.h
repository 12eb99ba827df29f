// Folder listing for folder references: a walk in byte order of names that does not follow
// links, the ignore rules of "ignore_path.txt" in the working directory, and the extension tests
// that tell plain text from documents. Stateless; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/notice.h"
#include "service/file_kind.h"

namespace quirevo {

class StoreExclusion;

// What a folder's listing left out on purpose, as paths relative to the folder (a folder's with
// a trailing "/"), in walk order.
struct FolderSkips {
  // Symbolic links whose target lies outside the folder: not followed, so a link to a key or
  // another user's files does not carry them into a prompt.
  std::vector<std::string> outside_links;
  // Files and folders that commonly hold credentials (.env*, *.pem, *.key, id_rsa*,
  // id_ed25519*, .ssh/, .gnupg/, .git/, .netrc, .npmrc, .pgpass, .htpasswd, .git-credentials,
  // .docker/, .aws/, .kube/, credentials*).
  std::vector<std::string> secrets;
  // Files that are not documents Quirevo can read (archives, binaries, empty files of no known
  // kind), with their kind: counted, never read as text.
  std::vector<std::pair<std::string, FileKind>> unreadable;
  bool empty() const { return outside_links.empty() && secrets.empty() && unreadable.empty(); }
};

// Every listable file below the folder (any depth), in walk order: text by its name or, for any
// other name, by its content (no NUL byte, well-formed UTF-8), documents the converter reads, and
// gzip-compressed text. Archives and binaries are recognised by their first bytes whatever
// their name and are skipped. The folder itself may be a
// link to a folder; a link inside it is not listed: one to a file or folder inside the folder
// adds nothing the walk does not list under the target's own name, one leading outside is
// skipped. Files and folders named like credentials are skipped too. Reported skips go to
// skipped when given. With an exclusion, the data directory is left out wherever it lies below
// the folder. Never fails.
std::vector<std::string> ListFiles(const std::string& folder,
                                   const StoreExclusion* exclude = nullptr,
                                   FolderSkips* skipped = nullptr);

// One notice per kind of skip for the folder, naming what was skipped (at most 20 names, then
// "and N more") and counting the files left out by kind ("412 archives, 37 binary files");
// none when nothing was.
void AddSkipNotices(const std::string& folder, const FolderSkips& skipped,
                    std::vector<Notice>& notices);

// The patterns of an ignore file in file order; none when it cannot be opened.
std::vector<std::string> loadIgnorePatterns(const std::string& file_name);

// True when an entry below the listed folder is to be skipped.
bool isIgnored(const std::string& entry_path, const std::string& folder,
               const std::vector<std::string>& patterns);

// True for a file or folder name that commonly holds credentials: keys, tokens, environment
// files and a repository's own settings (the list at FolderSkips::secrets; letter case ignored).
bool IsSecretName(std::string_view name);

// Extension tests (the extension is lower-cased first).
bool IsPlainTextFile(std::string_view path);
bool IsDocumentFile(std::string_view path);

}  // namespace quirevo
