#include "server/http_server.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <httplib.h>

#include "server/middleware.h"
#include "util/log.h"
#include "util/path.h"

namespace quirevo {
namespace {

// One thread per connection: a streamed answer or an indexing request holds its connection for
// minutes, so a fixed pool would let a few slow requests block every other client.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t active_ = 0;
};

// Cleans a request path the way a router does before dispatch; a trailing slash is kept.
std::string CleanRequestPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return "/";
  std::string clean = CleanPath(path);
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace

void WidenBacklog(int listen_fd) {
  // The library listens with a backlog of 5; a burst of clients (a page opening several streams,
  // a script sending many requests) would see dropped connections. Listening again on the
  // bound socket raises the backlog.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
}

std::unique_ptr<httplib::Server> BuildServer(Routes routes, const ServerLimits& limits,
                                             const AccessPolicy& policy) {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new ConnectionThreads(); };
  server->set_tcp_nodelay(true);
  server->set_read_timeout(limits.read_timeout_s, 0);
  server->set_write_timeout(limits.write_timeout_s, 0);
  server->set_keep_alive_timeout(limits.keep_alive_timeout_s);
  server->set_keep_alive_max_count(1000);
  server->set_payload_max_length(limits.max_body_bytes);

  server->set_pre_routing_handler([policy](const httplib::Request& req, httplib::Response& res) {
    // Byte ranges are handled by the front-end handler alone; the library would otherwise cut
    // every response body, API answers included, without checking the range.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string clean = CleanRequestPath(req.path);
    if (clean != req.path) {
      std::string location = clean;
      size_t q = req.target.find('?');
      if (q != std::string::npos) location += req.target.substr(q);
      res.set_redirect(location, 301);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (RefuseRequest(policy, req, res)) {
      Logf("[DENIED] {} {} from {}: {}", req.method, req.path, RemoteAddress(req), res.status);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto dispatch = [routes = std::move(routes)](const httplib::Request& req,
                                               httplib::Response& res) {
    const std::string& p = req.path;
    if (p == "/v1/chat/completions" || p == "/chat/completions") {
      routes.chat(req, res);
    } else if (p == "/v1/models" || p == "/models" || p.starts_with("/v1/models/")) {
      routes.models(req, res);
    } else if (p.starts_with("/api/") && routes.api) {
      routes.api(req, res);
    } else if (p.starts_with("/v1/") && routes.unknown_api) {
      // A client of the API must never receive the chat page as an answer.
      routes.unknown_api(req, res);
    } else {
      routes.spa(req, res);
    }
  };
  server->Get(".*", dispatch);
  server->Post(".*", dispatch);
  server->Put(".*", dispatch);
  server->Patch(".*", dispatch);
  server->Delete(".*", dispatch);
  server->Options(".*", dispatch);
  return server;
}

std::string ListenAndServe(httplib::Server& server, const std::string& host,
                           const std::string& port) {
  int port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (ec != std::errc() || end != port.data() + port.size() || port_number < 0 ||
      port_number > 65535) {
    return "listen tcp " + host + ":" + port + ": unknown port";
  }
  errno = 0;
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](int sock) {
    httplib::default_socket_options(sock);
    listen_fd = sock;
  });
  if (!server.bind_to_port(host, port_number)) {
    int err = errno;
    return "listen tcp " + host + ":" + port + ": bind: " +
           (err != 0 ? std::strerror(err) : "cannot bind");
  }
  WidenBacklog(listen_fd);
  if (!server.listen_after_bind()) return "accept tcp " + host + ":" + port + ": listener failed";
  return "http: Server closed";
}

}  // namespace quirevo
