/*
 * Takes files and folders sent by the page, hands them to the store and reports where they ended
 * up. Each endpoint returns at its first failed check, so the store is reached only by a request
 * that passed them all. Successes and refusals alike forbid caching.
 */
#include "handler/uploads.h"

#include <fmt/format.h>

#include "handler/api_error.h"
#include "store/uploads.h"
#include "util/json.h"
#include "util/log.h"
#include "util/path.h"
#include "util/text.h"

namespace quirevo {
namespace {

void Created(httplib::Response& res, const Json& body) {
  res.status = 201;
  res.set_header("Cache-Control", "no-store");
  res.set_content(WriteJSON(body) + "\n", "application/json");
}

// The size limit is the one refusal here that passes a code, which lets the page tell it apart
// from the others.
void Refuse(httplib::Response& res, int status, const std::string& message,
            std::string_view code = {}) {
  res.set_header("Cache-Control", "no-store");
  ErrorReply(res, status, message, code);
}

// Gives the part after the last separator, or the whole path when it has none: with "/" as
// separator, "up/a.txt" is cut at 2 and gives "a.txt".
std::string BaseName(const std::string& path) {
  size_t cut = path.rfind(Separator());
  return cut == std::string::npos ? path : path.substr(cut + Separator().size());
}

}  // namespace

void UploadFile(const Store& store, int64_t max_bytes, const httplib::Request& req,
                httplib::Response& res) {
  // Letter case and parameters don't count: "Application/Octet-Stream; x=1" is lowered, cut at the
  // semicolon and trimmed before it is compared.
  std::string type = ToLower(req.get_header_value("Content-Type"));
  // A cross-site form can only send form and text bodies; this type needs the page's own fetch.
  if (TrimSpace(std::string_view(type).substr(0, type.find(';'))) != "application/octet-stream") {
    Refuse(res, 415, "send the file's bytes as application/octet-stream");
    return;
  }
  std::string name = req.get_param_value("name");
  if (name.empty()) {
    Refuse(res, 400, "the file's name is required (?name=...)");
    return;
  }
  // A body of exactly max_bytes still passes: under the default limit 26214400 bytes are stored
  // and one more is refused.
  if (static_cast<int64_t>(req.body.size()) > max_bytes) {
    Refuse(res, 413,
           fmt::format("the file is larger than the upload limit of {} bytes (UPLOAD_MAX_BYTES)",
                       max_bytes),
           "upload_too_large");
    return;
  }
  auto stored = store.SaveUpload(req.get_param_value("folder"), name, req.body);
  if (!stored) {
    Logf("[UPLOAD] {}: {}", LogText(name), stored.error().message);
    Refuse(res, 500, stored.error().message);
    return;
  }
  Logf("[UPLOAD] {} bytes stored as {}", req.body.size(), LogText(*stored));
  Created(res, Json{{"path", *stored},
                    {"name", BaseName(*stored)},
                    {"size", static_cast<int64_t>(req.body.size())}});
}

void CreateUploadFolderReply(const Store& store, const httplib::Request& req,
                             httplib::Response& res) {
  std::string name = req.get_param_value("name");
  if (name.empty()) {
    Refuse(res, 400, "the folder's name is required (?name=...)");
    return;
  }
  // The store settles the path, and the reply's name is cut from that path, not echoed from the
  // request, so the page sees the name really used.
  auto made = store.MakeUploadFolder(name);
  if (!made) {
    Refuse(res, 500, made.error().message);
    return;
  }
  Created(res, Json{{"path", *made}, {"name", BaseName(*made)}});
}

}  // namespace quirevo
