#include "desktop/src/runtime/health_probe.h"

#include <libsoup/soup.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/shared/core/address.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/common/loopback.h"

namespace quorvane::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Cancels the exchange when connecting outlasts its limit or the whole
// exchange its own: the library's timeout counts whole seconds per read,
// and a peer that trickles bytes would otherwise keep the probe (and the
// start-up waiting on it) going.
class Deadline {
 public:
  Deadline(GCancellable* cancel, Clock::time_point connect_by, Clock::time_point end_by)
      : cancel_(cancel), connect_by_(connect_by), end_by_(end_by) {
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

  void connected() { connected_.store(true); }

 private:
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto finished = [this] { return done_; };
    if (wake_.wait_until(lock, connect_by_, finished)) return;
    if (connected_.load() && wake_.wait_until(lock, end_by_, finished)) return;
    g_cancellable_cancel(cancel_);
  }

  GCancellable* cancel_;
  Clock::time_point connect_by_, end_by_;
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer deadline) {
  if (event == G_SOCKET_CLIENT_CONNECTED) static_cast<Deadline*>(deadline)->connected();
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// The reply's status and as much of its body as the limit allows; the body
// counts only when it was read to its end.
struct Reply {
  int status = 0;
  std::string body;
  bool complete = false;
};

Reply fetch_health(SoupSession* session, SoupMessage* message, GCancellable* cancel) {
  Reply reply;
  GError* error = nullptr;
  Owned<GInputStream> stream(soup_session_send(session, message, cancel, &error));
  g_clear_error(&error);
  if (!stream) return reply;
  reply.status = soup_message_get_status(message);
  char buffer[4096];
  while (reply.status == 200) {
    const gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, cancel, &error);
    if (n <= 0) {
      reply.complete = n == 0;
      break;
    }
    if (reply.body.size() + static_cast<std::size_t>(n) > kHealthReplyLimit) break;
    reply.body.append(buffer, static_cast<std::size_t>(n));
  }
  g_clear_error(&error);
  g_input_stream_close(stream.get(), cancel, nullptr);
  return reply;
}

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
  const std::string url = "http://" + host_for_url(record.host) + ":" + std::to_string(record.port) + "/api/health";
  // A context of its own, so the blocking exchange never dispatches the
  // caller's sources (the probe runs on the host's main loop).
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Reply reply;
  {
    Owned<SoupSession> session(soup_session_new());
    // Straight to the loopback address, whatever proxy the desktop names.
    soup_session_set_proxy_resolver(session.get(), nullptr);
    Owned<SoupMessage> message(soup_message_new("GET", url.c_str()));
    Owned<GCancellable> cancel(g_cancellable_new());
    if (message) {
      soup_message_headers_replace(soup_message_get_request_headers(message.get()), "Connection", "close");
      const auto start = Clock::now();
      Deadline deadline(cancel.get(), start + connect_limit, start + connect_limit + read_limit);
      const gulong watch = g_signal_connect(message.get(), "network-event", G_CALLBACK(on_network_event), &deadline);
      reply = fetch_health(session.get(), message.get(), cancel.get());
      g_signal_handler_disconnect(message.get(), watch);
    }
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return reply.complete && health_reply_accepted(reply.status, reply.body, expected_instance_id);
}

}  // namespace quorvane::desktop
