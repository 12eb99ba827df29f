// The sessions of the HTTP transport, by the Mcp-Session-Id the server gave at initialize.
// Bounded: past kMaxSessions the session used least recently is forgotten (its client gets 404
// and starts a new one, as the protocol expects). Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mcp/session.h"
#include "util/thread_annotations.h"

namespace quirevo::mcp {

class SessionTable {
 public:
  static constexpr size_t kMaxSessions = 256;

  explicit SessionTable(std::shared_ptr<const ChatService> service)
      : service_(std::move(service)) {}

  // Opens a session; returns its id (32 random hex digits) and the session.
  std::pair<std::string, std::shared_ptr<Session>> Open();
  // The session with the id, or null when there is none (never opened, ended or forgotten).
  std::shared_ptr<Session> Find(const std::string& id);
  // Ends the session; returns whether there was one.
  bool End(const std::string& id);

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point used;
  };
  std::shared_ptr<const ChatService> service_;
  Mutex mutex_;
  std::map<std::string, Entry> sessions_ GUARDED_BY(mutex_);
};

}  // namespace quirevo::mcp
