#include "desktop/src/runtime/health_probe.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/shared/core/address.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/common/loopback.h"

namespace quorvane::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Stops the client's exchange once the deadline has passed: the library's
// read limit holds per read only, and a peer that trickles bytes would
// otherwise keep the probe (and the start-up waiting on it) going.
class Deadline {
 public:
  Deadline(httplib::Client& client, Clock::time_point at) : client_(client), at_(at) {
    thread_ = std::thread([this] { watch(); });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto next = at_;
    // A stop that lands while the client is still connecting has nothing to
    // shut down yet, so it is repeated until the exchange has ended.
    while (!wake_.wait_until(lock, next, [this] { return done_; })) {
      client_.stop();
      next = Clock::now() + std::chrono::milliseconds(20);
    }
  }

  httplib::Client& client_;
  Clock::time_point at_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

bool health_reply_accepted(int status, const std::string& body, const std::string& expected_instance_id) {
  if (status != 200) return false;
  try {
    auto payload = parse_health_payload(body);
    return payload.status == "ok" && payload.instance_id && *payload.instance_id == expected_instance_id;
  } catch (const HostError&) {
    return false;
  }
}

bool verify_backend_health(const DesktopRuntimeConfig& record, const std::string& expected_instance_id,
                           std::chrono::milliseconds connect_limit, std::chrono::milliseconds read_limit) {
  if (record.port == 0 || !is_loopback_host(record.host)) return false;
  httplib::Client client(record.host, record.port);
  client.set_connection_timeout(connect_limit);
  client.set_read_timeout(read_limit);
  client.set_write_timeout(read_limit);
  client.set_keep_alive(false);
  const httplib::Headers headers = {{"Host", host_for_url(record.host) + ":" + std::to_string(record.port)}};

  int status = 0;
  std::string body;
  bool complete = false;
  {
    Deadline deadline(client, Clock::now() + connect_limit + read_limit);
    auto result = client.Get(
        "/api/health", headers,
        [&](const httplib::Response& response) {
          status = response.status;
          return status == 200;
        },
        [&](const char* data, std::size_t length) {
          if (body.size() + length > kHealthReplyLimit) return false;
          body.append(data, length);
          return true;
        });
    complete = static_cast<bool>(result);
  }
  return complete && health_reply_accepted(status, body, expected_instance_id);
}

}  // namespace quorvane::desktop
