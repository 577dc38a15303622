// The stored session file and templates.json against golden files: every key
// in its order, nulls written out, timestamps in their two forms. Ids and
// temporary paths are replaced by names before the comparison; the golden
// files keep the two-space layout the store writes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

#include "tests/backend/icon_workbench/icon_fixture.h"

namespace quorvane::icon_testing {
namespace {

// Without QUORVANE_SOURCE_DIR the path is relative, so the tests must then start in the root of
// the source tree.
fs::path golden(const std::string& name) {
  const char* source = std::getenv("QUORVANE_SOURCE_DIR");
  return fs::path(source ? source : ".") / "tests/backend/icon_workbench/golden" / name;
}

// Each name is replaced throughout before the next is tried, and the search resumes after the
// inserted text, so a replacement that contains its own key is not replaced again. Keys must not
// be empty: an empty key matches at every position and the loop would never end.
std::string replaced(std::string text, const std::map<std::string, std::string>& names) {
  // Longest first, so a path is replaced before the folder inside it.
  std::vector<std::pair<std::string, std::string>> order(names.begin(), names.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [from, to] : order)
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  return text;
}

// Compares with the golden file; QUORVANE_UPDATE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& actual, const std::string& name) {
  // Nothing is compared in this mode, so a test run with it passes whatever the output is.
  if (const char* w = std::getenv("QUORVANE_UPDATE_GOLDEN"); w && std::string(w) == "1") {
    write_file(golden(name), actual);
    return;
  }
  EXPECT_EQ(actual, read_file(golden(name))) << name;
}

class IconGoldenTest : public IconTest {};

TEST_F(IconGoldenTest, StoredSessionFile) {
  configure_models();
  const Json created = create({folder("music"), folder("photos")});
  const std::string id = created["session_id"];
  // The clock starts on a whole second, so creation times have no fraction. The steps in this test
  // then give 08:15:30.000250, 08:15:31.000250 and 08:15:32.000251.
  clock_.advance_micros(250);
  server_.add_rule(ScriptedRule::icon_analysis("音乐", "a music note", "音乐文件"));
  // Only the first folder is analysed and the second gets a prompt by hand, so the file shows a
  // folder with an analysis beside one without.
  icons().analyze_folders(id, {created["folders"][0]["folder_id"]});
  icons().update_folder_prompt(id, created["folders"][1]["folder_id"], "a camera");
  clock_.advance_seconds(1);
  server_.add_rule(ScriptedRule::image_b64(quorvane::testing::tiny_png_bytes()));
  // Matches the prompt of photos alone, so one run stores both a failed and a finished version.
  server_.add_rule(ScriptedRule::status(500, "quota exceeded").when([](const auto& r) {
    return r.json.value("prompt", "") == "a camera";
  }));
  const Json generated = icons().generate_previews(id, {});
  clock_.advance_micros(1000001);
  // Refers into generated, which has to stay unchanged while the report is built.
  const Json& music = folder_of(generated, "music");
  const Json report{{"action_type", "apply_icons"},
                    {"results",
                     {{{"folder_id", music["folder_id"]},
                       {"folder_name", "music"},
                       {"folder_path", music["folder_path"]},
                       {"version_id", music["current_version_id"]},
                       {"status", "applied"},
                       {"message", "已应用"}}}}};
  const Json reported = icons().report_client_action(id, report);

  std::map<std::string, std::string> names{{id, "SESSION"}, {project_.string(), "PROJECT"}, {work_.string(), "WORK"}};
  for (const Json& f : reported["folders"]) {
    // The names carry folder and version number, as in VERSION_music_1, so a reference in the
    // golden file can be followed by eye.
    names[f["folder_id"]] = "FOLDER_" + f["folder_name"].get<std::string>();
    for (const Json& v : f["versions"])
      names[v["version_id"]] =
          "VERSION_" + f["folder_name"].get<std::string>() + "_" + std::to_string(v["version_number"].get<int>());
  }
  // Read from disk, since the returned session would not show the layout the store wrote.
  const std::string stored = read_file(root() / "sessions" / (id + ".json"));
  expect_golden(replaced(stored, names), "session.json");
}

TEST_F(IconGoldenTest, TemplatesFile) {
  const Json made = icons().create_template(
      Json{{"name", "水墨"}, {"description", "黑白"}, {"prompt_template", "{{subject}} in ink"}});
  const std::string id = made["template_id"];
  // Half a second sets the update time apart from the creation time and gives it a fraction.
  clock_.advance_micros(500000);
  icons().update_template(id, Json{{"description", "黑白水墨"}});
  expect_golden(replaced(read_file(root() / "templates.json"), {{id, "TEMPLATE"}}), "templates.json");
}

}  // namespace
}  // namespace quorvane::icon_testing
