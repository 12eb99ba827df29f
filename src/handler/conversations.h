// The chat page's saved conversations over HTTP: the list (with a search), one conversation's
// document (read and saved whole), rename, delete and export as a JSON download. The routes sit
// under /api/conversations behind the same checks as every /api/ route. Safe on any thread.
#pragma once

#include <httplib.h>

#include <cstdint>

#include "store/store.h"

namespace quirevo {

// Answers the request when it is one of these and returns true; returns false for every other
// request, which the caller answers:
//   GET    /api/conversations[?q=words]        {"conversations": [{id, title, updated_at,
//                                               updated_ms}]}, most recently saved first
//   GET    /api/conversations?export=1         every saved conversation, as a download
//   GET    /api/conversations/{id}/document    {id, title, updated_at, updated_ms, conversation}
//   PUT    /api/conversations/{id}/document    saves the body (a JSON object of at most
//                                              max_bytes; 413 beyond)
//   POST   /api/conversations/{id}/rename      {"title": "..."}
//   GET    /api/conversations/{id}/export      one conversation, as a download
//   DELETE /api/conversations/{id}             the document and the conversation's files list
bool ServeSavedConversations(const Store& store, int64_t max_bytes, const httplib::Request& req,
                             httplib::Response& res);

}  // namespace quirevo
