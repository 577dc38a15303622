// The endpoint URL rules side by side: one table of base URL, operation and
// the URL each rule makes of them.
#include <gtest/gtest.h>

#include "backend/ai/endpoint_urls.h"

namespace quorvane::ai {
namespace {

// The order matters: the value indexes rule_names in the failure message below.
enum class Rule { Joined, Versioned, Models };

// Joined trims blanks and trailing slashes, then appends the operation unless the base already
// ends with it in any letter case. Versioned also puts in /v1 when the base lacks it. Models goes
// the other way and cuts a known operation off.
TEST(EndpointUrls, EachRuleOverItsBaseUrls) {
  struct Case {
    Rule rule;
    const char* base;
    const char* operation;
    const char* url;
  };
  const char* chat = CHAT_COMPLETIONS_PATH;
  const char* images = IMAGE_GENERATIONS_PATH;
  for (const Case& c : {
           // The chat client: the operation once, whatever the base ends with.
           Case{Rule::Joined, "http://h/v1", "/models", "http://h/v1/models"},
           Case{Rule::Joined, "http://h/v1///", chat, "http://h/v1/chat/completions"},
           Case{Rule::Joined, " http://h/api/chat/completions/ ", chat, "http://h/api/chat/completions"},
           Case{Rule::Joined, "http://h/v1/Images/Generations", images, "http://h/v1/Images/Generations"},
           Case{Rule::Joined, "http://h", "models", "http://h/models"},
           // The icon workbench's clients and the image endpoint's test.
           Case{Rule::Versioned, "http://h", chat, "http://h/v1/chat/completions"},
           Case{Rule::Versioned, "http://h/", chat, "http://h/v1/chat/completions"},
           Case{Rule::Versioned, "http://h/v1", chat, "http://h/v1/chat/completions"},
           Case{Rule::Versioned, "http://h/v1/", chat, "http://h/v1/"},
           Case{Rule::Versioned, "http://h/x/chat/completions", chat, "http://h/x/chat/completions"},
           Case{Rule::Versioned, " http://h/api ", chat, "http://h/api/v1/chat/completions"},
           Case{Rule::Versioned, "", images, ""},
           Case{Rule::Versioned, "http://h", images, "http://h/v1/images/generations"},
           Case{Rule::Versioned, "http://h/v1", images, "http://h/v1/images/generations"},
           Case{Rule::Versioned, "http://h/V1", images, "http://h/V1/images/generations"},
           Case{Rule::Versioned, "http://h/V1/", images, "http://h/V1/"},
           Case{Rule::Versioned, "http://h/x/images/generations", images, "http://h/x/images/generations"},
           Case{Rule::Versioned, "http://h/x/Images/Generations", images, "http://h/x/Images/Generations"},
           Case{Rule::Versioned, "http://h/api/v1/custom", images, "http://h/api/v1/custom"},
           Case{Rule::Versioned, "http://h/x/chat/completions", images, "http://h/x/chat/completions"},
           Case{Rule::Versioned, "http://h/openai//", images, "http://h/openai/v1/images/generations"},
           // The model listing's base (no operation of its own).
           Case{Rule::Models, "http://h/v1/chat/completions/", "", "http://h/v1"},
           Case{Rule::Models, "/models", "", "/models"},
       }) {
    // Models is the fallback branch, so a new rule needs its own branch here as well as a name
    // below.
    const std::string url = c.rule == Rule::Joined      ? join_operation_url(c.base, c.operation)
                            : c.rule == Rule::Versioned ? versioned_endpoint_url(c.base, c.operation)
                                                        : normalize_models_base_url(c.base);
    const char* const rule_names[] = {"joined ", "versioned ", "models "};
    // EXPECT lets the loop go on after a mismatch, so the message has to identify the row.
    EXPECT_EQ(url, c.url) << rule_names[static_cast<int>(c.rule)] << c.base << " + " << c.operation;
  }
}

}  // namespace
}  // namespace quorvane::ai
