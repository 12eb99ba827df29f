// The request pipeline: turns the messages of one chat request into the messages sent upstream.
// It finds the files and folders a conversation names, indexes what is new or changed, picks
// the chunks that matter to the latest question and puts them in front of the conversation.
// One ChatService serves every request; it is read-only after start and safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "llm/client.h"
#include "llm/model_window.h"
#include "model/chat.h"
#include "model/notice.h"
#include "model/store_records.h"
#include "service/citation.h"
#include "service/file_admission.h"
#include "service/index_failures.h"
#include "service/indexing.h"
#include "service/pipeline_types.h"
#include "service/prompt_budget.h"
#include "store/store.h"

namespace quirevo {

struct PreparedRequest {
  std::vector<ChatMessage> messages;  // sent upstream as they are
  std::vector<Chunk> sources;  // the chunks the context was built from (none on pass-through)
  // citations[i]: where sources[i] lies in its file's text; none when that text cannot be read.
  std::vector<std::optional<Citation>> citations;
  std::vector<Notice> notices;  // references that could not be used, with the reason
  std::string conversation_id;
};

struct ChatService {
  ChatService(std::shared_ptr<const ::quirevo::Client> client, ChatSettings settings,
              std::shared_ptr<ProgressSink> progress = nullptr,
              std::shared_ptr<ModelWindows> windows = nullptr,
              std::shared_ptr<FolderWatchSink> watch = nullptr,
              std::shared_ptr<const Store> store = nullptr);

  const std::shared_ptr<const ::quirevo::Client> Client;
  const ChatSettings Settings;
  // The data directory (Settings.DataDir); opened by the constructor when none is given.
  const std::shared_ptr<const Store> DataStore;
  const std::shared_ptr<ProgressSink> ProgressOut;  // optional
  // Shared with the request's bound copy: what failed stays failed for follow-ups until the file
  // changes. Has its own lock.
  const std::shared_ptr<IndexFailures> Failures;
  // The context windows of the models (optional): indexing and retrieval prompts of a request
  // are shaped for the window of Client's model.
  const std::shared_ptr<ModelWindows> Windows;
  // Told of the folders questions name (optional).
  const std::shared_ptr<FolderWatchSink> Watch;

  // Prepares the outgoing messages, reporting its progress from Start to Finish. Fails with "init
  // data dir: {cause}" or "build global outline: {cause}"; every other problem passes the
  // conversation through. Once stop is requested (its client has gone away) the model calls still
  // in flight end at once, files indexed completely are stored, and it fails with "request
  // cancelled" (kind kCancelled). The answer prompt fits the budget: passages are left out,
  // lowest-ranked first, then the oldest turns, each leaving-out with a notice. observe, when
  // given, is told of the request's progress as the conversation's record is.
  Result<PreparedRequest> ProcessRequest(const std::vector<Message>& messages,
                                         const std::string& conversation_header,
                                         const std::stop_token& stop = {},
                                         const AnswerBudget& budget = {},
                                         const ProgressObserver& observe = {}) const;

  void Report(const std::string& conversation_id, const Progress& progress) const {
    if (ProgressOut) ProgressOut->Set(conversation_id, progress);
  }
  // The request is prepared: its record says so and keeps the references it could not use.
  void ReportAnswering(const std::string& conversation_id,
                       const std::vector<Notice>& notices) const {
    if (!ProgressOut) return;
    Progress answering{"answering"};
    answering.notices = notices;
    ProgressOut->Set(conversation_id, answering);
  }

  // The indexer of this service's settings, store, failures and watcher whose model calls go
  // through client (bound to a request's stop token and window).
  Indexer IndexerWith(std::shared_ptr<const ::quirevo::Client> client) const;

  // Client bound to stop and to its model's context window: what every model call of one
  // request, or of one call from outside the chat pipeline (an agent's tool call), goes through,
  // so that none outlives the caller's interest and every prompt fits the window. A client that
  // has a stop of its own keeps it.
  std::shared_ptr<const ::quirevo::Client> BoundClient(const std::stop_token& stop) const;
};

// The client's messages, cleaned of their references and fitted to the budget (the oldest turns
// left out, with a notice): what goes upstream when the pipeline cannot prepare the request.
PreparedRequest PassThroughMessages(const std::vector<Message>& messages,
                                    const AnswerBudget& budget);

// The extra system message that tells the model which references it was not given, and what
// was left out to fit its context window.
std::string NoticeMessage(const std::vector<Notice>& notices);

// The conversation id: the header when given, else the first 6 hex digits of the MD5 of the
// first user message, else "default".
std::string ConversationID(const std::vector<Message>& messages, const std::string& header);

}  // namespace quirevo
