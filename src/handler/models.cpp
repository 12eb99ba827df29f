#include "handler/models.h"

#include "handler/api_error.h"
#include "util/json.h"

namespace quirevo {

HttpHandler ModelsHandler(std::string model) {
  Json entry = Json::object();
  entry["id"] = model;
  entry["object"] = "model";
  entry["owned_by"] = "quirevo";
  Json body = Json::object();
  body["object"] = "list";
  body["data"] = Json::array({entry});
  std::string list = WriteJSON(body) + "\n";
  std::string one = WriteJSON(entry) + "\n";
  return
      [list, one, model = std::move(model)](const httplib::Request& req, httplib::Response& res) {
        constexpr std::string_view kOne = "/v1/models/";
        if (!req.path.starts_with(kOne)) {
          res.status = 200;
          res.set_content(list, "application/json");
          return;
        }
        std::string id = req.path.substr(kOne.size());
        if (id != model) {
          ErrorReply(res, 404, "The model '" + id + "' does not exist", "model_not_found");
          return;
        }
        res.status = 200;
        res.set_content(one, "application/json");
      };
}

HttpHandler UnknownApiHandler() {
  return [](const httplib::Request& req, httplib::Response& res) {
    ErrorReply(res, 404, "no such endpoint: " + req.method + " " + req.path, "not_found");
  };
}

}  // namespace quirevo
