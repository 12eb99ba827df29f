// Who may drive the server: the listen address, the Host check against DNS rebinding, the Origin
// check for pages of other sites, the optional access token and the body type of the chat
// endpoint. Built once at start; read-only and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "handler/http_reply.h"
#include "server/peer_account.h"

namespace quirevo {

struct AccessPolicy {
  std::string host = "127.0.0.1";  // listen address
  std::string port = "8880";
  std::vector<std::string> extra_hosts;    // ALLOWED_HOSTS: further names for the Host check
  std::vector<std::string> extra_origins;  // ALLOWED_ORIGINS
  bool any_origin = false;                 // ALLOWED_ORIGINS contains "*"
  std::string token;                       // QUIREVO_API_TOKEN; empty = none required
};

// Reads HOST, ALLOWED_HOSTS, ALLOWED_ORIGINS and QUIREVO_API_TOKEN.
AccessPolicy LoadAccessPolicy(const std::string& port);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& host);

// Why the server must not start with this policy, or nothing when it may.
std::optional<std::string> StartupRefusal(const AccessPolicy& policy);

// True when the Host header names this server (checked only while listening on loopback).
bool HostAllowed(const AccessPolicy& policy, const std::string& host_header);

// True when a page of this origin may call the API.
bool OriginAllowed(const AccessPolicy& policy, const std::string& origin);

// True when the Authorization header carries the token (compared in constant time), or when no
// token is required.
bool TokenAccepted(const AccessPolicy& policy, const std::string& authorization);

// Why no request of a connection from this account may be served.
struct ConnectionRefusal {
  std::string reply;   // the message of the 403 every request of the connection gets
  std::string reason;  // what the log line about the connection says
};

// Decides whether a connection may be served at all. Without a token, a loopback connection is
// served only when it comes from the server's own account. With a token, the token decides for
// every account (as it does for other computers), so a server run under a service account can
// still be used. Remote peers are left to the token rule.
std::optional<ConnectionRefusal> RefuseConnection(const AccessPolicy& policy,
                                                  const PeerAccount& account);

// Checks a request before its body is read. Answers it (403, 401 or 415) and returns true when
// it may not go on. connection_refusal: the reply every request of this connection is refused
// with (RefuseConnection), or null.
bool RefuseRequest(const AccessPolicy& policy, const std::string* connection_refusal,
                   const httplib::Request& req, httplib::Response& res);

}  // namespace quirevo
