// The chat page's saved conversations over HTTP: the list (with a search), one conversation's
// document (read and saved whole), rename, delete and export as a JSON download. The routes sit
// under /api/conversations behind the same checks as every /api/ route. Safe on any thread.
#pragma once

#include <httplib.h>

#include <cstdint>

#include "handler/kept_answers.h"
#include "store/store.h"

namespace quirevo {

// Each answers one route; the route table (server/api_routes) binds it to its method and path
// and passes the conversation's id, which each checks first (400 for an invalid id).
//   GET    /api/conversations[?q=words]        {"conversations": [{id, title, updated_at,
//                                               updated_ms}]}, most recently saved first
//   GET    /api/conversations?export=1         every saved conversation, as a download
//   GET    /api/conversations/{id}/document    {id, title, updated_at, updated_ms, conversation}
//   PUT    /api/conversations/{id}/document    saves the body (a JSON object of at most
//                                              max_bytes; 413 beyond)
//   POST   /api/conversations/{id}/rename      {"title": "..."}
//   GET    /api/conversations/{id}/export      one conversation, as a download
//   DELETE /api/conversations/{id}             the document and the conversation's files list
void ServeConversationList(const Store& store, const httplib::Request& req, httplib::Response& res);
// The document, or with download its export.
void ServeConversationDocument(const Store& store, const std::string& id, bool download,
                               httplib::Response& res);
void ServeConversationSave(const Store& store, int64_t max_bytes, const std::string& id,
                           const httplib::Request& req, httplib::Response& res);
void ServeConversationRename(const Store& store, const std::string& id, const httplib::Request& req,
                             httplib::Response& res);
// Stops the conversation's running answer first, when answers is given.
void ServeConversationDelete(const Store& store, KeptAnswers* answers, const std::string& id,
                             httplib::Response& res);

// True when id is a valid conversation id; otherwise answers 400 and returns false.
[[nodiscard]] bool ConversationIdAccepted(const std::string& id, httplib::Response& res);

// A method one of a conversation's routes does not take: 405, once the id is valid (else 400).
void RefuseConversationMethod(const std::string& id, httplib::Response& res);

}  // namespace quirevo
