// Process entry: reads the settings, builds the shared objects, registers the routes and serves.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "config.h"
#include "handler/api.h"
#include "handler/chat.h"
#include "handler/kept_answers.h"
#include "handler/mcp.h"
#include "handler/models.h"
#include "llm/call_limit.h"
#include "llm/client.h"
#include "llm/model_catalog.h"
#include "llm/model_window.h"
#include "pipeline_setup.h"
#include "server/api_routes.h"
#include "server/browser.h"
#include "server/connection_server.h"
#include "server/disconnect_watch.h"
#include "server/http_server.h"
#include "server/middleware.h"
#include "server/security.h"
#include "server/static_files.h"
#include "service/chat_service.h"
#include "service/converter.h"
#include "service/folder_watcher.h"
#include "service/path_extractor.h"
#include "store/chat_expiry.h"
#include "store/recovery.h"
#include "util/log.h"
#include "util/parallel.h"
#include "util/redact.h"

using namespace quirevo;

namespace {

// The objects that live as long as the server: built once, shared by the routes.
struct Services {
  std::unique_ptr<ChatExpiry> chat_expiry;
  std::shared_ptr<ProgressBoard> progress;
  std::shared_ptr<FolderWatcher> folder_watcher;  // null with WATCH=0
  std::shared_ptr<const ChatService> chat;
  std::shared_ptr<const Client> client;
  std::shared_ptr<ModelCatalog> catalog;
  ClientWatcher disconnects;
  std::shared_ptr<KeptAnswers> kept;  // the chat page's answers that outlive its connection
};

void PrintBanner() {
  std::fputs("======================================================\n", stdout);
  std::fputs("  Quirevo Server\n", stdout);
  std::fputs("======================================================\n\n", stdout);
  std::fflush(stdout);
}

// A model server elsewhere than on this computer needs a key.
bool HasNeededKey(const Config& config) {
  return !config.DeepSeekAPIKey.empty() || IsLoopbackURL(config.DeepSeekBaseURL);
}

// Why the access policy must not serve, or nothing. Neither credential may appear in a log line
// or in an upstream error passed on, so both are registered as secrets here.
std::optional<std::string> SecureAccess(const Config& config, const AccessPolicy& policy) {
  RegisterSecret(config.DeepSeekAPIKey);
  RegisterSecret(policy.token);
  return StartupRefusal(policy);
}

void RemoveLeftoversOfEndedProcess(const Config& config) {
  Leftovers left = RemoveLeftovers(config.DataDir);
  if (left.temp_files > 0 || left.lock_files > 0) {
    Logf(
        "removed what an ended process left in the data directory: {} temporary files, {} lock "
        "files",
        left.temp_files, left.lock_files);
  }
}

Services BuildServices(const Config& config) {
  Services s;
  // Conversations nobody has used for the configured time are removed now and then once a day.
  s.chat_expiry = std::make_unique<ChatExpiry>(config.DataDir, config.ConversationDays);
  s.progress = std::make_shared<ProgressBoard>();
  // Folders conversations named are kept indexed between questions, unless WATCH=0.
  if (config.Watch) {
    s.folder_watcher = std::make_shared<FolderWatcher>(
        WatchOptions{static_cast<size_t>(config.MaxWatches), config.WatchQuietMs});
  } else {
    LogLine("[Watch] off (WATCH=0): folders are checked when a question names them");
  }
  s.chat = BuildChatService(config, s.progress, s.folder_watcher);
  if (s.folder_watcher) s.folder_watcher->Start(*s.chat);
  s.client = std::make_shared<const Client>(AnsweringClient(config));
  s.catalog = std::make_shared<ModelCatalog>(config.DeepSeekBaseURL, config.DeepSeekAPIKey,
                                             ModelCatalog::Options{});
  auto disconnects = std::make_shared<DisconnectWatch>();
  s.disconnects = [disconnects](const httplib::Request& req, std::stop_source source) {
    return disconnects->Watch(req, std::move(source));
  };
  return s;
}

// Opens the server's socket, and sets the policy's port to the one actually bound: with PORT=0
// the system picks it, and the chat page's own origin is that port. The socket is opened before
// the routes are built on its port.
Result<UniqueFd> Listen(const Config& config, AccessPolicy& policy) {
  std::string host =
      policy.host.find(':') != std::string::npos ? "[" + policy.host + "]" : policy.host;
  Logf("quirevo server starting on {}:{}", host, config.Port);
  auto listener = OpenServerSocket(policy.host, config.Port);
  if (!listener) return listener;
  policy.port = std::to_string(BoundPort(listener->get()));
  Logf("quirevo server listening on {}:{}", host, policy.port);
  return listener;
}

Routes BuildRoutes(const Config& config, const AccessPolicy& policy, const Services& s) {
  const ResponseWrites writes{&ConnectionServer::SendHeld, &ConnectionServer::HoldRest};
  const std::vector<std::string> any = {std::string(kAnyMethod)};
  Routes routes;
  HttpHandler chat = corsMiddleware(
      ChatHandler(
          [chat = s.chat](const std::vector<Message>& messages, const std::string& conversation,
                          const std::stop_token& stop, const AnswerBudget& budget,
                          const ProgressObserver& observe) {
            return chat->ProcessRequest(messages, conversation, stop, budget, observe);
          },
          s.client, s.disconnects, writes, s.chat->Windows, s.kept),
      policy);
  routes.Add(any, "/v1/chat/completions", chat);
  routes.Add(any, "/chat/completions", chat);
  HttpHandler models = corsMiddleware(ModelsHandler(config.Model, s.catalog), policy);
  for (const char* path : {"/v1/models", "/models", "/v1/models/", "/v1/models/{id...}"}) {
    routes.Add(any, path, models);
  }
  AddPageApiRoutes(routes,
                   PageApiServices{s.chat->DataStore, s.progress, config.ConversationMaxBytes,
                                   config.UploadMaxBytes,
                                   LibraryStates{s.folder_watcher, s.chat->Failures}, s.kept},
                   policy);
  routes.Add(any, "/mcp", corsMiddleware(McpHandler(s.chat, s.disconnects, writes), policy));
  HttpHandler unknown_api = corsMiddleware(UnknownApiHandler(), policy);
  routes.Add(any, "/v1/", unknown_api);
  routes.Add(any, "/v1/{path...}", unknown_api);
  std::string dist = getDistDir();
  Logf("[STATIC] serving from {}", dist);
  routes.SetFallback(spaFileHandler(dist));
  return routes;
}

void OpenBrowsers(const Config& config, const AccessPolicy& policy) {
  if (!config.OpenBrowser) return;
  if (!config.ProductURL.empty()) openBrowser(config.ProductURL);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  openBrowser("http://localhost:" + policy.port + "/");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = RunCommandLine(argc, argv)) return *code;
  Config config = LoadConfig();
  SetDebugLogging(config.DebugLog);
  PrintBanner();
  if (!HasNeededKey(config)) {
    LogLine("DEEPSEEK_API_KEY is required");
    return 1;
  }
  AccessPolicy policy = LoadAccessPolicy(config.Port);
  if (auto refusal = SecureAccess(config, policy)) {
    LogLine(*refusal);
    return 1;
  }
  RemoveLeftoversOfEndedProcess(config);
  Services services = BuildServices(config);
  auto listener = Listen(config, policy);
  if (!listener) {
    LogLine(listener.error().message);
    return 1;
  }
  services.kept = std::make_shared<KeptAnswers>(services.chat->DataStore);
  auto server =
      BuildServer(BuildRoutes(config, policy, services), ConnectionLimitsFrom(config), policy);
  OpenBrowsers(config, policy);
  LogLine(Serve(*server, std::move(*listener)));
  return 1;
}
