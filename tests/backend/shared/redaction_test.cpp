/*
 * Checks that secrets are taken out of text, JSON and error descriptions before they reach the
 * debug log. Two approaches are covered: recognising a secret by its shape or by the name of its
 * JSON key, and searching for known secret values or pieces of them. The DebugEventLog tests then
 * join both to a JSON-lines file in a temporary folder. A fixed clock makes the timestamps
 * predictable, so whole log lines can be compared as text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "backend/shared/clock.h"
#include "backend/shared/debug_events.h"
#include "backend/shared/errors.h"
#include "backend/shared/redaction.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Pairs of input and expected text fix where a match begins and ends. A bearer match ends at its
// last word character, so "abc.DEF-123==" becomes "[REDACTED]==", and "sk-abcdefghij-." keeps its
// final "-.". The scheme word is rewritten as "Bearer" with one space, whatever case or spacing
// came in.
TEST(SanitizeText, BearerAndSecretKeys) {
  struct Case {
    const char* input;
    const char* output;
  };
  const std::vector<Case> cases = {
      {"header: bearer abc.DEF-123==", "header: Bearer [REDACTED]=="},
      {"Bearer\ttok_en/x+y~z", "Bearer [REDACTED]"},
      {"BEARER   a", "Bearer [REDACTED]"},
      {"xBearer abc", "xBearer abc"},  // not at a word boundary
      {"Bearer", "Bearer"},            // no credential
      {"Bearer ==", "Bearer =="},      // nothing up to a word character
      {"a Bearer t1, b Bearer t2.", "a Bearer [REDACTED], b Bearer [REDACTED]."},
      {"key sk-abcdefghijkl done", "key sk-[REDACTED] done"},
      {"sk-abc", "sk-abc"},  // too short
      {"ask-abcdefghijkl", "ask-abcdefghijkl"},
      {"sk-_abcdefghijk", "sk-_abcdefghijk"},  // must start with a letter or digit
      {"(sk-proj.abc_DEF-1234)", "(sk-[REDACTED])"},
      {"sk-abcdefghij-.", "sk-[REDACTED]-."},
      {"plain 分类 text", "plain 分类 text"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_text(c.input), c.output) << c.input;
}

// A sensitive key name replaces its whole value whatever the type: the number 12345, the object
// under client_secret and a null password all become the same marker. Matching ignores case, and
// max_tokens is caught too although it holds a plain count. Under other names, strings still go
// through the text rules.
TEST(SanitizeForLogging, KeysAndNesting) {
  Json value = Json::parse(R"({
    "Authorization": "Bearer abc",
    "X-API-Key": 12345,
    "max_tokens": 100,
    "1": "kept",
    "nested": {"client_secret": {"deep": 1}, "list": ["Bearer zzz", {"password": null}]},
    "note": "sk-abcdefghijkl"
  })");
  EXPECT_EQ(sanitize_for_logging(value), Json::parse(R"({
    "Authorization": "[REDACTED]",
    "X-API-Key": "[REDACTED]",
    "max_tokens": "[REDACTED]",
    "1": "kept",
    "nested": {"client_secret": "[REDACTED]", "list": ["Bearer [REDACTED]", {"password": "[REDACTED]"}]},
    "note": "sk-[REDACTED]"
  })"));
  // A bare scalar is a valid input and comes back unchanged.
  EXPECT_EQ(sanitize_for_logging(Json(3)), Json(3));
  // The type is the class name without its namespace, so std::runtime_error is reported as
  // "runtime_error". The message passes through the same text rules as any string.
  EXPECT_EQ(sanitize_error(not_found("SESSION_NOT_FOUND")),
            (Json{{"type", "ServiceError"}, {"message", "SESSION_NOT_FOUND"}}));
  EXPECT_EQ(sanitize_error(std::runtime_error("Bearer x1")),
            (Json{{"type", "runtime_error"}, {"message", "Bearer [REDACTED]"}}));
}

class FixedClock : public Clock {
 public:
  TimePoint now() const override {
    return std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours{8};
  }
};

// Whether an event is written depends on the event's own enabled field first and on the debug-mode
// callback only when that field is unset. The return value is the path written to, or nullopt when
// nothing was written.
TEST(DebugEvents, OffTouchesNothingOnWritesRedactedLines) {
  testing::TempDir tmp;
  FixedClock clock;
  bool debug_mode = false;
  const fs::path file = tmp / "logs/backend/debug.jsonl";
  // The callback captures debug_mode by reference, so changing the local variable below switches
  // the same log object on without rebuilding it.
  DebugEventLog events(file, clock, [&] { return debug_mode; });

  EXPECT_EQ(events.append("settings.test.started"), std::nullopt);
  // The folder is checked, not just the file: a switched-off log must not even create its
  // directories.
  EXPECT_FALSE(fs::exists(tmp / "logs"));

  // enabled = true forces this event through while debug mode is still off. The lower-case level
  // comes out as WARNING in the expected line.
  DebugEventFields forced;
  forced.enabled = true;
  forced.level = "warning";
  forced.session_id = "s1";
  EXPECT_EQ(events.append("scan.batch", Json{{"api_key", "k"}, {"items", {1, 2}}, {"note", "分类"}}, forced), file);

  debug_mode = true;
  // A path in the fields diverts this single event, which is why the main file below holds two
  // lines although three events were written.
  DebugEventFields other;
  other.path = tmp / "elsewhere/d.jsonl";
  EXPECT_EQ(events.append("x.y", other), tmp / "elsewhere/d.jsonl");
  events.append("plan.updated", Json("Bearer abc"));

  // The exact text pins the key order, explicit nulls for unset fields, unescaped UTF-8 and one
  // newline per record. A payload may also be a bare string, which is redacted like any other.
  EXPECT_EQ(tmp.read("logs/backend/debug.jsonl"),
            R"({"timestamp":"2025-03-01T08:00:00+00:00","level":"WARNING","kind":"scan.batch",)"
            R"("session_id":"s1","target_dir":null,"stage":null,"payload":{"api_key":"[REDACTED]",)"
            R"("items":[1,2],"note":"分类"}})"
            "\n"
            R"({"timestamp":"2025-03-01T08:00:00+00:00","level":"INFO","kind":"plan.updated",)"
            R"("session_id":null,"target_dir":null,"stage":null,"payload":"Bearer [REDACTED]"})"
            "\n");
  // Debug mode is still on here, so the nullopt shows that enabled = false overrides it.
  DebugEventFields off;
  off.enabled = false;
  EXPECT_EQ(events.append("x", off), std::nullopt);
}

TEST(Redaction, ExactSecretValuesAreRemovedWhereverTheyStand) {
  // The odd entries matter: the padded value is trimmed before the search, so the spaces around it
  // in the text survive. "abc" is too short to be searched for, which keeps ordinary words intact,
  // and an empty entry must not match at each position.
  const std::vector<std::string> secrets = {"qv-live-1234abcd", " padded-secret ", "abc", ""};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"401 {\"error\":\"key qv-live-1234abcd is invalid\"}", "401 {\"error\":\"key [REDACTED] is invalid\"}"},
      {"qv-live-1234abcdqv-live-1234abcd", "[REDACTED][REDACTED]"},
      {"given padded-secret twice: padded-secret", "given [REDACTED] twice: [REDACTED]"},
      {"abc is too short to hunt for", "abc is too short to hunt for"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(std::string_view(c.in), secrets), c.out) << c.in;
  // The secret also stands as an object key here, so member names have to be rewritten along with
  // the values.
  Json nested{{"detail", {"x qv-live-1234abcd"}}, {"qv-live-1234abcd", 1}};
  EXPECT_EQ(redact_secrets(nested, secrets), (Json{{"detail", {"x [REDACTED]"}}, {"[REDACTED]", 1}}));
}

// A provider's partial echo of a key: any run of 8 or more of its
// characters goes, with the masked tail that ends in the key's last ones.
TEST(Redaction, FragmentsOfASecretAreRemovedToo) {
  // The cases count against this value. "sk-live-" is exactly 8 characters and is removed, while
  // "0123456" is 7 and stays. After a removed head, a mask of asterisks, bullets or an ellipsis
  // goes too, but only if it leads to the ending WXYZ. In "sk-live-0***WXYZA" the extra A means
  // that is not the ending, so just the head is replaced.
  const std::vector<std::string> secrets = {"sk-live-0123456789abcdefWXYZ"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Incorrect API key provided: sk-live-************WXYZ.", "Incorrect API key provided: [REDACTED]."},
      {"key sk-live-01\u2026WXYZ rejected", "key [REDACTED] rejected"},
      {"key sk-live-0\u2022\u2022\u2022\u2022WXYZ", "key [REDACTED]"},
      {"ends 456789abcdef only", "ends [REDACTED] only"},
      {"sk-live-0123456789abcdefWXYZsk-live-0123456789abcdefWXYZ", "[REDACTED][REDACTED]"},
      {"a short run 0123456 stays", "a short run 0123456 stays"},
      {"a mask without the ending: sk-live-0***** done", "a mask without the ending: [REDACTED]***** done"},
      {"not the ending: sk-live-0***WXYZA", "not the ending: [REDACTED]***WXYZA"},
      {"sentence end sk-live-0. Then", "sentence end [REDACTED]. Then"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(std::string_view(c.in), secrets), c.out) << c.in;
}

TEST(Redaction, DebugRecordsLoseTheSourcesSecrets) {
  // The log asks this source for the values to remove. It is declared before the log that holds a
  // pointer to it, so it is destroyed after that log.
  struct Keys final : SecretSource {
    std::vector<std::string> secret_values() const override { return {"plain-key-987654"}; }
  } keys;
  testing::TempDir tmp;
  FixedClock clock;
  DebugEventLog events(
      tmp / "d.jsonl", clock, [] { return true; }, &keys);
  // Neither the member name "error" nor the shape of the value gives the secret away, so only the
  // search for exact values can remove it.
  events.append("settings.test.failed", Json{{"error", "endpoint said: bad plain-key-987654"}});
  EXPECT_EQ(tmp.read("d.jsonl").find("plain-key-987654"), std::string::npos) << tmp.read("d.jsonl");
  // This guards the check above, which an empty or missing record would also pass.
  EXPECT_NE(tmp.read("d.jsonl").find("bad [REDACTED]"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
