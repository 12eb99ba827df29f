// POST /api/uploads and /api/uploads/folders: files brought in through the page (dropped,
// pasted or attached) stored in the data directory's uploads folder, answered with the path a
// message names them by. Behind the same checks as the other /api/ endpoints. Safe on any thread.
#pragma once

#include <httplib.h>

#include <cstdint>

#include "store/store.h"

namespace quirevo {

// Default of UPLOAD_MAX_BYTES: the largest file one upload may carry.
inline constexpr int64_t kDefaultUploadMaxBytes = int64_t{25} << 20;

// Stores the body (application/octet-stream) as the file `name` (query parameter), in the
// uploads subfolder `folder` when given. Answers 201 {"path", "name", "size"}; 413 with code
// "upload_too_large" past max_bytes, 415 for another body type, 400 without a name.
void UploadFile(const Store& store, int64_t max_bytes, const httplib::Request& req,
                httplib::Response& res);

// Creates a new folder in the uploads folder for a dropped folder (query parameter `name`).
// Answers 201 {"path", "name"}.
void CreateUploadFolderReply(const Store& store, const httplib::Request& req,
                             httplib::Response& res);

}  // namespace quirevo
