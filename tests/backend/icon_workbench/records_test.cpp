/*
 * Checks how stored JSON is read into session, folder, version and configuration records, and how
 * records are written back. Most tests pass a small JSON value to from_dict and look at the fields
 * that come out; a session also takes the time of reading, which fills missing timestamps. Session
 * reading forgives absent and blank values but throws IconRecordError when a part has the wrong
 * shape. The configuration cases fall back to defaults or are moved into range instead.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/icon_workbench/records/icon_records.h"

namespace quorvane::icon {
namespace {

// Passed as the time of reading, so a field equal to it shows that the fallback was used.
const std::string kNow = "2025-03-01T08:15:30.000001+00:00";

// The smallest session that holds a version; whatever else the reader wants must come from its
// defaults.
Json session_with_version(const Json& version) {
  return Json{{"session_id", "s1"},
              {"folders", Json::array({Json{{"folder_id", "f1"}, {"versions", Json::array({version})}}})}};
}

// The fraction is padded to six digits, so 42 microseconds become .000042, and it disappears
// entirely when it is zero.
TEST(IconRecords, TimestampsKeepMicrosecondsAndDropAZeroFraction) {
  const TimePoint whole(std::chrono::seconds(1740816930));
  EXPECT_EQ(icon_timestamp(whole), "2025-03-01T08:15:30+00:00");
  EXPECT_EQ(icon_timestamp(whole + std::chrono::microseconds(42)), "2025-03-01T08:15:30.000042+00:00");
  EXPECT_EQ(icon_timestamp(whole + std::chrono::microseconds(999999)), "2025-03-01T08:15:30.999999+00:00");
}

TEST(IconRecords, VersionNumbersReadLeniently) {
  // Null and 0 both read as 1, digits in a string are accepted and 3.9 is cut to 3. A word or a
  // list makes the whole session unreadable. Since a stored 0 is expected to read as 1, 0 is free
  // to mark the failing cases.
  struct Case {
    Json number;
    std::int64_t expected;  // 0: unreadable
  } cases[] = {{nullptr, 1}, {0, 1}, {3, 3}, {"3", 3}, {3.9, 3}, {"three", 0}, {Json::array(), 0}};
  // A version without the key is numbered 1 as well, the same as for null.
  EXPECT_EQ(IconWorkbenchSession::from_dict(session_with_version(Json{{"version_id", "v"}}), kNow)
                .folders[0]
                .versions[0]
                .version_number,
            1);
  for (const Case& c : cases) {
    Json version{{"version_id", "v"}, {"version_number", c.number}};
    const Json session = session_with_version(version);
    if (c.expected == 0) {
      EXPECT_THROW(IconWorkbenchSession::from_dict(session, kNow), IconRecordError) << c.number;
    } else {
      EXPECT_EQ(IconWorkbenchSession::from_dict(session, kNow).folders[0].versions[0].version_number, c.expected)
          << c.number;
    }
  }
}

TEST(IconRecords, SessionReadingRules) {
  // Of the five target paths two survive: "  /a  " is trimmed, and the empty string, the null and
  // the 0 are dropped.
  const Json stored{
      {"session_id", "s1"},
      {"target_paths", Json::array({"  /a  ", "", nullptr, "/b", 0})},
      {"folders", Json::array({Json{{"folder_id", "f1"},
                                    {"analysis", Json::object()},
                                    {"prompt_customized", 1},
                                    {"versions", Json::array({Json{{"version_id", "v1"}, {"status", ""}}})}},
                               Json{{"folder_id", "f2"}, {"analysis_status", ""}, {"updated_at", ""}}})},
      {"last_client_action", Json{{"action_type", "apply_icons"}}},
      {"unknown", "dropped"}};
  const IconWorkbenchSession s = IconWorkbenchSession::from_dict(stored, kNow);
  EXPECT_EQ(s.target_paths, (std::vector<std::string>{"/a", "/b"}));
  // An empty analysis object counts as no analysis, and the number 1 below counts as true.
  EXPECT_FALSE(s.folders[0].analysis);
  EXPECT_TRUE(s.folders[0].prompt_customized);
  EXPECT_FALSE(s.folders[1].prompt_customized);
  EXPECT_EQ(s.folders[0].versions[0].status, "ready");
  EXPECT_EQ(s.folders[0].versions[0].created_at, kNow);
  EXPECT_EQ(s.folders[1].analysis_status, "idle");
  EXPECT_EQ(s.folders[1].updated_at, kNow);
  // One known key is enough to keep the action, and its missing count and message read as 0 and
  // empty. An empty object, tried further down, gives no action at all.
  ASSERT_TRUE(s.last_client_action);
  EXPECT_EQ(s.last_client_action->success_count, 0);
  EXPECT_EQ(s.last_client_action->message, "");
  EXPECT_EQ(s.created_at, kNow);
  // The time of reading becomes permanent with the next write.
  const Json written = s.to_dict();
  EXPECT_EQ(written["folders"][1]["updated_at"], kNow);
  EXPECT_FALSE(written.contains("unknown"));
  // The second reading gets another time. Had the first write left a timestamp out, "later" would
  // appear here and the two would differ.
  EXPECT_EQ(IconWorkbenchSession::from_dict(written, "later").to_dict(), written);

  EXPECT_FALSE(IconWorkbenchSession::from_dict(Json{{"last_client_action", Json::object()}}, kNow).last_client_action);
  EXPECT_TRUE(IconWorkbenchSession::from_dict(Json{{"session_id", "s"}}, kNow).folders.empty());
}

TEST(IconRecords, UnreadableSessions) {
  // A null folder list is refused, although a session without the key reads as having no folders.
  // One bad folder, version or result is enough to refuse the whole session.
  const Json cases[] = {
      Json{{"folders", nullptr}},
      Json{{"folders", Json::array({"not an object"})}},
      Json{{"folders", Json::array({Json{{"versions", Json::array({1})}}})}},
      Json{{"folders", Json::array({Json{{"analysis", "text"}}})}},
      Json{{"last_client_action", Json{{"summary", "text"}}}},
      Json{{"last_client_action", Json{{"results", Json::array({"x"})}}}},
      Json::array(),
  };
  for (const Json& c : cases) EXPECT_THROW(IconWorkbenchSession::from_dict(c, kNow), IconRecordError) << c.dump();
}

TEST(IconRecords, ConfigurationLimitsSizesAndSaveModes) {
  struct Case {
    Json fields;
    int analysis;
    // concurrency_limit fills in for a specific limit only when that key is absent: an explicit
    // null gives the analysis its own default of 2, not 4. Numbers are cut to whole ones and held
    // between 1 and 6, so -2 becomes 1 and 9 becomes 6. Words give the defaults 2 and 1.
    int image;
  } cases[] = {
      {Json::object(), 2, 1},
      {Json{{"concurrency_limit", 4}}, 4, 4},
      {Json{{"analysis_concurrency_limit", nullptr}, {"concurrency_limit", 4}}, 2, 4},
      {Json{{"analysis_concurrency_limit", "3"}, {"image_concurrency_limit", 3.9}}, 3, 3},
      {Json{{"analysis_concurrency_limit", 0}, {"image_concurrency_limit", -2}}, 1, 1},
      {Json{{"analysis_concurrency_limit", 9}, {"image_concurrency_limit", 9}}, 6, 6},
      {Json{{"analysis_concurrency_limit", "many"}, {"image_concurrency_limit", "many"}}, 2, 1},
  };
  for (const Case& c : cases) {
    const IconWorkbenchConfig config = IconWorkbenchConfig::from_dict(c.fields);
    EXPECT_EQ(config.analysis_concurrency_limit, c.analysis) << c.fields.dump();
    EXPECT_EQ(config.image_concurrency_limit, c.image) << c.fields.dump();
  }
  // The mode is trimmed and put in lower case, but an unknown one is kept; reading does not refuse
  // it.
  const std::pair<Json, std::string> modes[] = {
      {" IN_FOLDER ", "in_folder"}, {nullptr, "centralized"}, {"  ", "centralized"}, {"Elsewhere", "elsewhere"}};
  for (const auto& [mode, expected] : modes)
    EXPECT_EQ(IconWorkbenchConfig::from_dict(Json{{"save_mode", mode}}).save_mode, expected) << mode;
  EXPECT_EQ(IconWorkbenchConfig::from_dict(Json{{"image_size", "   "}}).image_size, "1024x1024");
  // A key of blanks counts as missing, so the model is not configured even with an address and a
  // name.
  const IconWorkbenchConfig keyless = IconWorkbenchConfig::from_dict(
      Json{{"image_model", {{"base_url", " http://h "}, {"model", "m"}, {"api_key", "   "}}}});
  EXPECT_EQ(keyless.image_model.base_url, "http://h");
  EXPECT_FALSE(keyless.image_model.is_configured());
}

TEST(IconRecords, NewFolderIsWrittenWithNullsAndAnEmptyVersionList) {
  FolderIconCandidate f;
  f.folder_id = "f";
  f.updated_at = kNow;
  const Json j = f.to_dict();
  for (const char* key : {"analysis", "current_version_id", "applied_version_id", "applied_at", "last_error"})
    EXPECT_TRUE(j[key].is_null()) << key;
  EXPECT_EQ(j["versions"], Json::array());
  // The order of the keys is part of the stored format. The list is not alphabetical, so Json has
  // to be a type that keeps insertion order.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"folder_id", "folder_path", "folder_name", "analysis_status", "analysis",
                                            "current_prompt", "prompt_customized", "versions", "current_version_id",
                                            "applied_version_id", "applied_at", "last_error", "updated_at"}));
}

}  // namespace
}  // namespace quorvane::icon
