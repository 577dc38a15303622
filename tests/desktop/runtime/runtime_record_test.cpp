// Reading backend.json and the health reply strictly, the runtime object's
// JSON form and script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/common/host_error.h"
#include "desktop/src/runtime/health_probe.h"
#include "desktop/src/runtime/injected_runtime.h"
#include "desktop/src/runtime/runtime_config.h"

namespace qd = quorvane::desktop;

TEST(RuntimeRecord, ReadsObjectsAndArraysAndSkipsUnknownKeys) {
  // The text ends in spaces, a line break and a tab, which must be tolerated; anything else after
  // the value is refused in the next test.
  auto c = qd::parse_runtime_config(
      R"({"extra":[1,{"x":2}],"port":8765,"host":"127.0.0.1","base_url":"http://127.0.0.1:8765","pid":42,)"
      R"("started_at":"2025-01-01T00:00:00+00:00","instance_id":"abc"}  )"
      "\r\n\t");
  EXPECT_EQ(c.base_url, "http://127.0.0.1:8765");
  EXPECT_EQ(c.port, 8765);
  EXPECT_EQ(c.pid, 42u);
  EXPECT_EQ(c.instance_id, "abc");

  // The array form goes by position: base_url, host, port, pid, started_at, instance_id. The pid
  // here is the largest 32-bit unsigned value, and a null id reads as no id.
  auto a = qd::parse_runtime_config(R"(["u","h",1,4294967295,"t",null])");
  EXPECT_EQ(a.pid, 4294967295u);
  EXPECT_FALSE(a.instance_id);
  auto missing_id = qd::parse_runtime_config(R"({"base_url":"u","host":"h","port":1,"pid":2,"started_at":"t"})");
  EXPECT_FALSE(missing_id.instance_id);
}

// Several entries sit one step outside a limit: port 65536 and pid 4294967296 are each one too
// large for 16 and 32 bits. The array with five items is refused although an object may leave out
// instance_id, because the array form needs its sixth place filled, if only by null. A repeated
// key is refused too, rather than letting one of the values win.
TEST(RuntimeRecord, RefusesEverythingElse) {
  const char* bad[] = {
      "not json",
      "",
      R"({"base_url":"u","host":"h","port":1,"pid":2,"started_at":"t"} {"again":1})",
      R"({"base_url":"u","host":"h","port":1,"pid":2,"started_at":"t"} x)",
      R"({"base_url":"u","base_url":"v","host":"h","port":1,"pid":2,"started_at":"t"})",
      R"({"host":"h","port":1,"pid":2,"started_at":"t"})",
      R"({"base_url":"u","host":"h","port":65536,"pid":2,"started_at":"t"})",
      R"({"base_url":"u","host":"h","port":-1,"pid":2,"started_at":"t"})",
      R"({"base_url":"u","host":"h","port":80.5,"pid":2,"started_at":"t"})",
      R"({"base_url":"u","host":"h","port":"80","pid":2,"started_at":"t"})",
      R"({"base_url":"u","host":"h","port":1,"pid":4294967296,"started_at":"t"})",
      R"({"base_url":"u","host":"h","port":1,"pid":2,"started_at":"t","instance_id":5})",
      R"({"base_url":1,"host":"h","port":1,"pid":2,"started_at":"t"})",
      R"(["u","h",1,2,"t"])",
      R"(["u","h",1,2,"t",null,"more"])",
      R"("text")",
  };
  for (const char* text : bad) EXPECT_THROW(qd::parse_runtime_config(text), qd::HostError) << text;
}

// Success codes other than 200 do not count, as the 204 case shows with an otherwise good body.
// Key order, extra keys and a closing line break do not matter, but a missing or null id fails
// like a wrong one.
TEST(HealthReply, AcceptsOnlyStatus200WithAnExactOkAndTheSameInstance) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  struct Case {
    int status;
    std::string body;
    bool accepted;
  } cases[] = {
      {200, "{\"status\":\"ok\",\"instance_id\":\"" + id + "\"}", true},
      {200, "{\"instance_id\":\"" + id + "\",\"status\":\"ok\",\"version\":\"1\"}\r\n", true},
      {500, "{\"status\":\"ok\",\"instance_id\":\"" + id + "\"}", false},
      {204, "{\"status\":\"ok\",\"instance_id\":\"" + id + "\"}", false},
      {200, "{\"status\":\"OK\",\"instance_id\":\"" + id + "\"}", false},
      {200, "{\"status\":\"ok\",\"instance_id\":\"" + id + "\"} trailing", false},
      {200, "{\"status\":\"ok\",\"instance_id\":\"other\"}", false},
      {200, "{\"status\":\"ok\",\"instance_id\":null}", false},
      {200, "{\"status\":\"ok\"}", false},
      {200, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qd::health_reply_accepted(c.status, c.body, id), c.accepted) << c.status << " " << c.body;
}

TEST(RuntimeScript, IsCompactOrderedAndEscaped) {
  // The URL holds a quote mark and a backslash, and the token below ends in a line break, so each
  // would break the script's object literal if written unescaped.
  qd::DesktopRuntimeConfig record{"http://127.0.0.1:9/\"x\\y", "127.0.0.1", 9, 77,
                                  "2025-01-01T00:00:00+00:00", std::nullopt};
  auto runtime = qd::build_injected_runtime(record, "tok\n");
  // The expected text is a raw string, so `\n` in it is a backslash and an n, the escaped form.
  // The missing id is written as null instead of being dropped, and the token comes last.
  EXPECT_EQ(qd::runtime_json_text(runtime),
            R"({"base_url":"http://127.0.0.1:9/\"x\\y","host":"127.0.0.1","port":9,"pid":77,)"
            R"("started_at":"2025-01-01T00:00:00+00:00","instance_id":null,"api_token":"tok\n"})");
  std::string script = qd::build_runtime_init_script(record, "tok\n");
  const std::string head = "(() => { const runtime = Object.freeze(";
  const std::string tail =
      "); window.__QUORVANE_RUNTIME__ = runtime; window.dispatchEvent(new CustomEvent('quorvane-runtime-ready', "
      "{ detail: runtime })); })()";
  // These two checks stop the test on failure because the cut below relies on both ends matching.
  ASSERT_TRUE(script.starts_with(head));
  ASSERT_EQ(script.substr(script.size() - tail.size()), tail);
  // What remains between head and tail is the argument of Object.freeze, which must parse as JSON
  // by itself and give back the original strings.
  auto middle = script.substr(head.size(), script.size() - head.size() - tail.size());
  auto parsed = nlohmann::ordered_json::parse(middle);
  EXPECT_EQ(parsed["base_url"], record.base_url);
  EXPECT_EQ(parsed["api_token"], "tok\n");

  // Text that is not UTF-8 is replaced rather than breaking the script.
  record.started_at = "\xff";
  // The three bytes searched for are the UTF-8 form of U+FFFD, the replacement character; the byte
  // 0xFF cannot occur in valid UTF-8.
  EXPECT_NE(qd::build_runtime_init_script(record, "t").find("\xEF\xBF\xBD"), std::string::npos);
}
