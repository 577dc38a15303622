// The base address from the application id, the queue payload from the
// template, and the placeholders.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "desktop/src/bg_removal/request_building.h"
#include "desktop/src/common/host_error.h"

namespace qd = quorvane::desktop;

namespace {

// Checks how a removal request is put together from text alone: a host from an application id, a
// queue payload from a JSON template, the placeholders inside it, and a session hash. The tests
// call the building functions directly, without a server. failure_of runs a call and turns a
// CommandFailure into its text, so refusals are compared as strings; another exception type passes
// through it and fails the test.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const qd::CommandFailure& e) {
    return e.what();
  }
  return "(no failure)";
}

qd::BackgroundRemovalConfig with_template(std::string payload, std::string model_id = "owner/app") {
  return {std::move(model_id), "gradio_space", std::move(payload), std::nullopt};
}

}  // namespace

TEST(SpaceBaseUrl, BuildsTheHostFromBothPiecesWithDotsAsDashes) {
  struct Case {
    const char* id;
    const char* url;
  } cases[] = {
      {"owner/name", "https://owner-name.hf.space"},
      {"my.org/bg.remover-x", "https://my-org-bg-remover-x.hf.space"},
      {"Owner/Name", "https://Owner-Name.hf.space"},
      {"o_1/n_2", "https://o_1-n_2.hf.space"},
  };
  for (const auto& c : cases) EXPECT_EQ(qd::space_base_url(c.id, "hf.space"), c.url) << c.id;
  EXPECT_EQ(qd::space_base_url("a/b", "example.test"), "https://a-b.example.test");
}

TEST(SpaceBaseUrl, RefusesIdsThatAreNotTwoPlainPieces) {
  // Empty pieces, blanks and characters that could change the host are refused too.
  for (const char* id :
       {"owner", "a/b/c", "owner//name", "", "owner/", "/name", " owner/name", "owner/na me", "evil.com#/x",
        "owner/name@evil.com", "owner:443/name", "owner/name?x", "ow%2Fner/name", "owner/名字"})
    EXPECT_EQ(failure_of([&] { qd::space_base_url(id, "hf.space"); }), std::string("无效的 Space ID: ") + id) << id;
}

TEST(QueuePayload, FillsTheTemplateAndSetsTheJobMembersInNameOrder) {
  auto payload = qd::build_queue_payload(
      with_template(R"({"data":[{"path":"{{uploaded_path}}","meta":{"_type":"gradio.FileData"}}],"fn_index":0})"),
      "/tmp/up/a.png", "abc123");
  // Iterating shows that PayloadJson sorts members by name, which is also why the template's
  // nested path and meta come out swapped in the dump below.
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "fn_index", "session_hash", "trigger_id"}));
  EXPECT_TRUE(payload["trigger_id"].is_number_unsigned());
  EXPECT_LE(payload["trigger_id"].get<std::uint64_t>(), 4294967295u);
  // The trigger differs from call to call, so it is checked for its range, 0 to 2^32 - 1, and then
  // taken out; the rest has one exact text.
  payload.erase("trigger_id");
  EXPECT_EQ(
      payload.dump(),
      R"({"data":[{"meta":{"_type":"gradio.FileData"},"path":"/tmp/up/a.png"}],"fn_index":0,"session_hash":"abc123"})");
}

TEST(QueuePayload, KeepsATemplatesFnIndexAndReplacesItsJobMembers) {
  // The presence of fn_index decides, not its value: null and a string are kept, and 0 is set when
  // the name is absent. session_hash and trigger_id are overwritten even when the template holds
  // them with other types.
  struct Case {
    const char* payload;
    const char* fn_index;
  } cases[] = {
      {R"({"x":1})", "0"},
      {R"({"fn_index":3})", "3"},
      {R"({"fn_index":null})", "null"},
      {R"({"fn_index":"a","session_hash":5,"trigger_id":"t"})", R"("a")"},
      {" \n\t{\"x\":1}\r\n ", "0"},
  };
  for (const auto& c : cases) {
    auto payload = qd::build_queue_payload(with_template(c.payload), "/p", "h1");
    EXPECT_EQ(payload["fn_index"].dump(), c.fn_index) << c.payload;
    EXPECT_EQ(payload["session_hash"], "h1") << c.payload;
    EXPECT_TRUE(payload["trigger_id"].is_number_unsigned()) << c.payload;
  }
  auto a = qd::build_queue_payload(with_template("{}"), "/p", "h");
  auto b = qd::build_queue_payload(with_template("{}"), "/p", "h");
  EXPECT_NE(a["trigger_id"], b["trigger_id"]);
}

TEST(QueuePayload, RefusesEmptyMalformedAndNonObjectTemplates) {
  auto build = [&](const char* t) { return failure_of([&] { qd::build_queue_payload(with_template(t), "/p", "h"); }); };
  EXPECT_EQ(build(" \n\t\r\n"), "payload_template 不能为空");
  // U+3000, the ideographic space, counts as blank, so trimming ASCII whitespace alone would fail
  // here.
  EXPECT_EQ(build("\u3000"), "payload_template 不能为空");
  std::string broken = build("{");
  EXPECT_TRUE(broken.starts_with("payload_template 不是合法 JSON: ")) << broken;
  // The lone brace fills column 1, so the parser reports the end of input at column 2.
  EXPECT_NE(broken.find("line 1, column 2"), std::string::npos) << broken;
  EXPECT_TRUE(build(R"({"a":1} x)").starts_with("payload_template 不是合法 JSON: "));
  for (const char* t : {"[1]", R"("{{uploaded_path}}")", "null", "3", "true"})
    EXPECT_EQ(build(t), "payload_template 须为 JSON 对象") << t;
}

TEST(PayloadPlaceholders, FillEveryStringAtAnyDepthButNoNames) {
  // The path goes in first and the model id second: x{{uploaded_path}}y becomes x/up/{{model_id}}y
  // and then x/up/o/ny. Spellings with other case or inner blanks are no placeholders.
  auto filled = qd::fill_payload_placeholders(
      qd::PayloadJson::parse(R"({"{{model_id}}":["{{model_id}} and {{model_id}}",{"deep":["{{uploaded_path}}"]},
        "{{MODEL_ID}}","{{ model_id }}",1,null,true],"p":"x{{uploaded_path}}y"})"),
      "/up/{{model_id}}", "o/n");
  EXPECT_EQ(
      filled.dump(),
      R"({"p":"x/up/o/ny","{{model_id}}":["o/n and o/n",{"deep":["/up/o/n"]},"{{MODEL_ID}}","{{ model_id }}",1,null,true]})");
  // A "{{uploaded_path}}" inside the model id stays.
  EXPECT_EQ(qd::fill_payload_placeholders("{{model_id}}", "/p", "{{uploaded_path}}"), "{{uploaded_path}}");
}

TEST(PayloadPlaceholders, InsertedTextIsEscapedWhenThePayloadIsWritten) {
  // Placeholders are filled in the parsed value, not in the template text, so a quote or backslash
  // in the path cannot end the JSON string early.
  auto payload = qd::build_queue_payload(with_template(R"({"path":"{{uploaded_path}}"})"), "C:\\up\\\"a\".png\n", "h");
  std::string text = payload.dump();
  EXPECT_NE(text.find(R"("path":"C:\\up\\\"a\".png\n")"), std::string::npos) << text;
  EXPECT_EQ(qd::PayloadJson::parse(text)["path"], "C:\\up\\\"a\".png\n");
}

TEST(SessionHash, IsLowerHexWithoutLeadingZeros) {
  for (int i = 0; i < 50; ++i) {
    std::string h = qd::make_session_hash();
    ASSERT_FALSE(h.empty());
    // Sixteen hex digits hold 64 bits. Zero is the one value whose text may begin with 0.
    EXPECT_LE(h.size(), 16u);
    EXPECT_TRUE(h == "0" || h[0] != '0') << h;
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
}
