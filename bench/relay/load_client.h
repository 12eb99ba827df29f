// The relay benchmark's clients: many keep-alive HTTP/1.1 connections driven by one epoll loop
// on the calling thread, each sending the same request again as soon as its answer is complete,
// recording when each answer's first server-sent event arrived.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relay_bench {

struct ClientPlan {
  int port = 0;
  int connections = 1;
  int64_t answers = 0;          // answers to ask for in all (0: until the duration is over)
  int64_t duration_ns = 0;      // no new request after this long (0: no limit)
  int64_t stagger_ns = 0;       // connection i sends its first request i * stagger_ns late
  std::string request;          // the whole HTTP request, sent as is
  int64_t expected_events = 0;  // events an answer must hold to count (0: any 200 answer)
};

struct ClientResult {
  int64_t answers = 0;   // complete answers that passed the checks
  int64_t failures = 0;  // answers with another status, too few events or a broken connection
  int64_t events = 0;    // server-sent events of the counted answers
  int64_t elapsed_ns = 0;
  std::vector<int64_t> first_event_ns;  // per counted answer: request sent to first event
  std::string first_failure;
};

// Runs the plan to its end (or 120 s without progress) and returns what was seen.
ClientResult RunClients(const ClientPlan& plan);

// The value at fraction q (0..1) of the sorted values; 0 when there are none.
double Quantile(std::vector<int64_t> values, double q);

}  // namespace relay_bench
