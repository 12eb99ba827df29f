#include "handler/models.h"

#include "util/json.h"

namespace quirevo {

HttpHandler ModelsHandler() {
  Json entry = Json::object();
  entry["id"] = "deepseek-v4-flash";
  entry["object"] = "model";
  entry["owned_by"] = "quirevo";
  Json body = Json::object();
  body["object"] = "list";
  body["data"] = Json::array({entry});
  std::string text = WriteJSON(body) + "\n";
  return [text](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(text, "application/json");
  };
}

}  // namespace quirevo
