// The chat page's kept answers over HTTP, behind the same checks as every /api/ route:
//   GET  /api/conversations/{id}/answer[?after=V]  the conversation's latest answer record
//        ({answer_id, question, state, step, content, reasoning, sources, notices, usage, error,
//        started_ms, updated_ms, version, running}); with after, a running answer is answered
//        once its version passes V (a long poll of at most 20 s), so a page follows it live
//   POST /api/conversations/{id}/stop              stops the conversation's running answer
//        (its indexing, retrieval and upstream call): {"stopped": true|false}
// A DELETE of the conversation stops its running answer too (handler/conversations.h).
// An invalid id is refused (400) by each.
// Safe on any thread.
#pragma once

#include <httplib.h>

#include "handler/kept_answers.h"

namespace quirevo {

// GET /api/conversations/{id}/answer[?after=V].
void ServeLatestAnswer(KeptAnswers& answers, const std::string& id, const httplib::Request& req,
                       httplib::Response& res);

// POST /api/conversations/{id}/stop.
void ServeAnswerStop(KeptAnswers& answers, const std::string& id, httplib::Response& res);

}  // namespace quirevo
