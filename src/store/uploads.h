// The files people bring into a conversation through the page (dropped, pasted or attached):
// safe names, and crash-safe storage inside the data directory's uploads folder, never outside
// it. Safe on any thread; two uploads of one name at once get two names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quirevo {

// Longest stored name, in bytes: room for a collision suffix within the file systems' limit.
inline constexpr size_t kMaxUploadNameBytes = 200;

// Makes a name given by a browser safe to store as one entry of the uploads folder: path
// separators and the characters Windows refuses (<>:"|?*) become "_", control characters are
// dropped, leading dots and spaces and trailing dots and spaces are cut, a Windows device name
// gets a "_" in front, an overlong name is shortened keeping its extension, and an empty result
// becomes "upload". Bytes that are not UTF-8 become "_".
std::string SafeUploadName(std::string_view name);

// The name with " (n)" before its extension: "plan (2).docx"; n < 2 gives the name itself.
std::string NumberedName(std::string_view name, int n);

// Stores the content as a new file of the uploads folder, in the subfolder named by `folder`
// (its "/"-separated parts each made safe; empty for the folder itself, created as needed),
// under the safe form of `name`, numbered when that name is taken. The folders are checked by
// their real paths to lie inside the uploads folder. Returns the stored file's absolute path.
// Fails with "store upload: ..." (a subfolder that leads outside says "outside the uploads
// folder").
Result<std::string> StoreUpload(const std::string& uploads_dir, std::string_view folder,
                                std::string_view name, std::string_view content);

// Creates a new, empty folder directly in the uploads folder for a dropped folder's files, under
// the safe form of `name`, numbered when taken. Returns its absolute path; fails with
// "create upload folder: ...".
Result<std::string> CreateUploadFolder(const std::string& uploads_dir, std::string_view name);

}  // namespace quirevo
