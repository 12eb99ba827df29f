/*
 * Answers the model endpoints from one list of entries, built anew for each request. The path then
 * decides whether the whole list goes out or a single entry picked from it, so an id is found
 * exactly when that request's list holds it.
 */
#include "handler/models.h"

#include "handler/api_error.h"
#include "llm/model_catalog.h"
#include "util/json.h"

namespace quirevo {
namespace {

Json Entry(const std::string& id, const std::string& owned_by) {
  Json entry = Json::object();
  entry["id"] = id;
  entry["object"] = "model";
  entry["owned_by"] = owned_by;
  return entry;
}

// The configured model first, then the upstream's others in its order.
std::vector<Json> Entries(const std::string& model, ModelCatalog* catalog) {
  std::vector<Json> entries{Entry(model, "quirevo")};
  if (catalog == nullptr) return entries;
  for (const ListedModel& m : catalog->Models()) {
    // The configured model already stands first, so the upstream's own entry for it is dropped:
    // with model a and an upstream listing b, a, c, the result is a, b, c.
    if (m.id == model) continue;
    entries.push_back(Entry(m.id, m.owned_by.empty() ? "upstream" : m.owned_by));
  }
  return entries;
}

}  // namespace

HttpHandler ModelsHandler(std::string model, std::shared_ptr<ModelCatalog> catalog) {
  return [model = std::move(model), catalog = std::move(catalog)](const httplib::Request& req,
                                                                  httplib::Response& res) {
    // The raw pointer stays valid because the handler itself holds a share of the catalog; it is
    // null when there is none.
    std::vector<Json> entries = Entries(model, catalog.get());
    constexpr std::string_view kOne = "/v1/models/";
    if (!req.path.starts_with(kOne)) {
      Json body = Json::object();
      body["object"] = "list";
      body["data"] = entries;
      res.status = 200;
      res.set_content(WriteJSON(body) + "\n", "application/json");
      return;
    }
    // Everything after the prefix is the id, slashes included: /v1/models/a/b looks up "a/b".
    std::string id = req.path.substr(kOne.size());
    for (const Json& entry : entries) {
      if (entry["id"] != id) continue;
      res.status = 200;
      res.set_content(WriteJSON(entry) + "\n", "application/json");
      return;
    }
    ErrorReply(res, 404, "The model '" + id + "' does not exist", "model_not_found");
  };
}

HttpHandler UnknownApiHandler() {
  return [](const httplib::Request& req, httplib::Response& res) {
    ErrorReply(res, 404, "no such endpoint: " + req.method + " " + req.path, "not_found");
  };
}

}  // namespace quirevo
