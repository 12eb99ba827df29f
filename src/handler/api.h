// The chat page's own JSON endpoints under /api/: a conversation's files and folders, the
// progress of a request being prepared, the library of indexed files and the text of a passage.
// They sit behind the same checks as the chat API. Safe on any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "handler/http_reply.h"
#include "service/chat_service.h"

namespace quirevo {

// The latest progress of each conversation's request in preparation.
class ProgressBoard {
 public:
  void Set(const std::string& conversation_id, const Progress& progress);
  void Clear(const std::string& conversation_id);
  // The conversation's progress, or nothing when no request is being prepared.
  std::optional<Progress> Get(const std::string& conversation_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Progress> board_;
};

// Longest passage /api/passage returns.
inline constexpr int64_t kMaxPassageBytes = 256 * 1024;

// Serves GET /api/conversations/{id}, /api/progress/{id}, /api/files and /api/passage.
HttpHandler ApiHandler(std::string data_dir, std::shared_ptr<const ProgressBoard> progress);

}  // namespace quirevo
