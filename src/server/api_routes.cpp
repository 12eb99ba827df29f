/*
 * Maps methods and path patterns under /api/ to the functions that answer them. AddPageApiRoutes
 * makes one Section over the route table and the access policy and passes it to a helper for each
 * group of routes. Every registration goes through Section::Add, which wraps the handler in
 * corsMiddleware, so a route added that way can't miss it. The handlers are thin lambdas: they
 * hold copies of the service pointers and size limits they need, take the id from the path and
 * hand the request on.
 */
#include "server/api_routes.h"

#include <string>
#include <utility>
#include <vector>

#include "handler/answer_routes.h"
#include "handler/conversations.h"
#include "handler/uploads.h"
#include "server/middleware.h"
#include "store/store.h"

namespace quirevo {
namespace {

using Methods = std::vector<std::string>;

// HEAD is named beside GET so that reading routes take it themselves instead of leaving it to the
// kAny refusals.
const Methods kRead = {"GET", "HEAD"};
const Methods kAny = {std::string(kAnyMethod)};

// A conversation id holds no slash; the routes of one conversation take everything before
// their last segment as the id, so that an id with a slash is refused by name (400) rather than
// reaching another route.
constexpr const char* kAnswer = "/api/conversations/{id...}/answer";
// For example, /api/conversations/a/b/stop fits this pattern with "a/b" as the id.
constexpr const char* kStop = "/api/conversations/{id...}/stop";
constexpr const char* kDocument = "/api/conversations/{id...}/document";
constexpr const char* kExport = "/api/conversations/{id...}/export";
constexpr const char* kRename = "/api/conversations/{id...}/rename";

// Adds the routes of one table section, each behind the API's headers and log line.
class Section {
 public:
  // Keeps references only, so the route table and the policy must outlive the Section;
  // AddPageApiRoutes holds it as a local for one call.
  Section(Routes& routes, const AccessPolicy& policy) : routes_(routes), policy_(policy) {}

  void Add(const Methods& methods, std::string_view pattern, RouteHandler handler) {
    routes_.Add(methods, pattern, corsMiddleware(std::move(handler), policy_));
  }

  // Every other method on a conversation's route: 405 once its id is valid.
  void RefuseOtherMethods(std::string_view pattern) {
    Add(kAny, pattern, [](const httplib::Request&, httplib::Response& res, const PathParams& p) {
      RefuseConversationMethod(p.Get("id"), res);
    });
  }

 private:
  Routes& routes_;
  const AccessPolicy& policy_;
};

// The lambdas copy the shared_ptr, so the kept answers live as long as the handlers that use them.
// They dereference it without a test, so this must be called with a non-null pointer.
void AddKeptAnswerRoutes(Section& section, const std::shared_ptr<KeptAnswers>& answers) {
  section.Add(kRead, kAnswer,
              [answers](const httplib::Request& req, httplib::Response& res, const PathParams& p) {
                ServeLatestAnswer(*answers, p.Get("id"), req, res);
              });
  section.Add({"POST"}, kStop,
              [answers](const httplib::Request&, httplib::Response& res, const PathParams& p) {
                ServeAnswerStop(*answers, p.Get("id"), res);
              });
  section.RefuseOtherMethods(kAnswer);
  section.RefuseOtherMethods(kStop);
}

void AddConversationListRoutes(Section& section, const PageApiServices& api) {
  auto list = [store = api.store](const httplib::Request& req, httplib::Response& res,
                                  const PathParams&) { ServeConversationList(*store, req, res); };
  auto refuse = [](const httplib::Request&, httplib::Response& res, const PathParams&) {
    RefuseApiMethod(res);
  };
  // The path with and without its final slash gets the same two handlers. Neither carries an id,
  // so the refusal is RefuseApiMethod rather than the one for a conversation.
  for (const char* pattern : {"/api/conversations", "/api/conversations/"}) {
    section.Add(kRead, pattern, list);
    section.Add(kAny, pattern, refuse);
  }
}

void AddSavedConversationRoutes(Section& section, const PageApiServices& api) {
  const auto& store = api.store;
  // The limit is copied into the handler, which runs after this call has returned and so must not
  // lean on the api reference.
  section.Add({"PUT"}, kDocument,
              [store, max = api.conversation_max_bytes](
                  const httplib::Request& req, httplib::Response& res, const PathParams& p) {
                ServeConversationSave(*store, max, p.Get("id"), req, res);
              });
  // Makes the handler for either form of the document: kDocument passes false, kExport true. The
  // inner lambda takes its own copy of store because it outlives this local one.
  auto document = [store](bool download) {
    return [store, download](const httplib::Request&, httplib::Response& res, const PathParams& p) {
      ServeConversationDocument(*store, p.Get("id"), download, res);
    };
  };
  section.Add(kRead, kDocument, document(false));
  section.Add(kRead, kExport, document(true));
  section.Add({"POST"}, kRename,
              [store](const httplib::Request& req, httplib::Response& res, const PathParams& p) {
                ServeConversationRename(*store, p.Get("id"), req, res);
              });
  for (const char* pattern : {kDocument, kExport, kRename}) section.RefuseOtherMethods(pattern);
  // With a trailing slash too; a deleted conversation's running answer stops.
  auto remove = [store, answers = api.answers](const httplib::Request&, httplib::Response& res,
                                               const PathParams& p) {
    // answers may be null here, because deleting is offered even when AddKeptAnswerRoutes was not
    // called; hence a raw pointer rather than a dereference.
    ServeConversationDelete(*store, answers.get(), p.Get("id"), res);
  };
  section.Add({"DELETE"}, "/api/conversations/{id}", remove);
  section.Add({"DELETE"}, "/api/conversations/{id...}/", remove);
}

void AddChangeRoutes(Section& section, const PageApiServices& api) {
  const auto& store = api.store;
  section.Add({"POST"}, "/api/conversations/{id...}/remove",
              [store](const httplib::Request& req, httplib::Response& res, const PathParams& p) {
                ServeFileRemoval(*store, p.Get("id"), req, res);
              });
  section.Add({"POST"}, "/api/uploads",
              [store, max = api.upload_max_bytes](const httplib::Request& req,
                                                  httplib::Response& res, const PathParams&) {
                UploadFile(*store, max, req, res);
              });
  section.Add({"POST"}, "/api/uploads/folders",
              [store](const httplib::Request& req, httplib::Response& res, const PathParams&) {
                CreateUploadFolderReply(*store, req, res);
              });
}

void AddReadRoutes(Section& section, const PageApiServices& api) {
  const auto& store = api.store;
  // The id runs to the end of the path here, so /api/conversations/x/y fits with the id "x/y".
  section.Add(kRead, "/api/conversations/{id...}",
              [store](const httplib::Request&, httplib::Response& res, const PathParams& p) {
                ServeConversationFiles(*store, p.Get("id"), res);
              });
  section.Add(kRead, "/api/progress/{id...}",
              [progress = api.progress](const httplib::Request&, httplib::Response& res,
                                        const PathParams& p) {
                ServeProgress(*progress, p.Get("id"), res);
              });
  section.Add(
      kRead, "/api/files",
      [store, states = api.states](const httplib::Request&, httplib::Response& res,
                                   const PathParams&) { ServeLibraryFiles(*store, states, res); });
  section.Add(kRead, "/api/passage",
              [store](const httplib::Request& req, httplib::Response& res, const PathParams&) {
                ServePassage(*store, req, res);
              });
  // Captures nothing: ServeCompletions is given only the request and the response, no store.
  section.Add(kRead, "/api/complete",
              [](const httplib::Request& req, httplib::Response& res, const PathParams&) {
                ServeCompletions(req, res);
              });
}

}  // namespace

void AddPageApiRoutes(Routes& routes, const PageApiServices& api, const AccessPolicy& policy) {
  Section section(routes, policy);
  // Without kept answers, the answer and stop routes and their method refusals are left out
  // together.
  if (api.answers) AddKeptAnswerRoutes(section, api.answers);
  AddConversationListRoutes(section, api);
  AddSavedConversationRoutes(section, api);
  AddChangeRoutes(section, api);
  AddReadRoutes(section, api);
  auto unknown = [](const httplib::Request& req, httplib::Response& res, const PathParams&) {
    RefuseUnknownApiRoute(req, res);
  };
  // The two patterns cover the bare prefix and the paths below it, so a mistyped path gets the
  // API's own refusal, through the same middleware as the real routes.
  section.Add(kAny, "/api/", unknown);
  section.Add(kAny, "/api/{path...}", unknown);
}

}  // namespace quirevo
