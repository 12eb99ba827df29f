// Builds the one chat pipeline of a process from its settings: the worker pool, the cap on
// upstream calls, the indexing model's client, the document converter and the models' context
// windows. Used by the server and by `quirevo mcp`, which share a data directory. Called once,
// at start, before other threads run.
#pragma once

#include <memory>

#include "config.h"
#include "service/chat_service.h"

namespace quirevo {

// The client of the upstream model that answers chats (MODEL), with the configured limits.
Client AnsweringClient(const Config& config);

// Returns the pipeline for config; progress receives what it does, watch the folders its
// questions name (either may be null).
std::shared_ptr<const ChatService> BuildChatService(
    const Config& config, std::shared_ptr<ProgressSink> progress,
    std::shared_ptr<FolderWatchSink> watch = nullptr);

}  // namespace quirevo
