#pragma once
// What the benchmarks that drive build/bin/quorvane_api over HTTP in rounds
// share: a request that may take minutes, and min / median / max of a
// figure over the rounds.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/backend/http/service_fixture.h"

namespace quorvane::bench {

// GET or POST with the fixture's token and a read limit of 30 minutes (a
// 10,000-item turn, execute or rollback on a slow disk); an unreadable reply
// body reads as an empty object. `answered`, when given, gets the seconds
// until the whole reply was in: the client's own parse of a 15 MB reply
// (about 0.4 s here) is no time of the service's.
inline testing::Reply call_long(const testing::RunningService& service, const std::string& method,
                                const std::string& path, const Json& body = Json::object(),
                                double* answered = nullptr) {
  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(1800, 0);
  const httplib::Headers token{{"x-quorvane-token", "tok"}};
  const std::string sent = body.dump();
  const auto start = std::chrono::steady_clock::now();
  auto r = method == "GET" ? client.Get(path, token) : client.Post(path, token, sent, "application/json");
  if (answered) *answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  testing::Reply reply;
  reply.body = Json::object();
  if (!r) return reply;
  reply.status = r->status;
  reply.text = r->body;
  reply.body = Json::parse(r->body, nullptr, false);
  if (reply.body.is_discarded()) reply.body = Json::object();
  return reply;
}

struct Spread {
  double min, median, max;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

}  // namespace quorvane::bench
