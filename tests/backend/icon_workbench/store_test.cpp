/*
 * Runs the store directly on a temporary directory, without the service above it. Sessions are
 * JSON files under sessions, preview images sit under previews by session and folder id, and user
 * templates share templates.json. The tests plant files by hand, call the store, then look at both
 * the result and the disk. Together they fix how unreadable records, odd ids, links and a failed
 * write are handled.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <system_error>

#include "backend/icon_workbench/store/icon_workbench_store.h"
#include "backend/shared/errors.h"
#include "tests/backend/icon_workbench/icon_fixture.h"
#include "tests/support/failing_file_system.h"

namespace quorvane::icon_testing {
namespace {

using icon::IconWorkbenchSession;
using icon::IconWorkbenchStore;

class IconStoreTest : public ::testing::Test {
 protected:
  // Sets just the id and the times. updated_at is free text here, so tests that ignore order pass
  // values such as "t" or "old".
  IconWorkbenchSession session(const std::string& id, const std::string& updated_at) {
    IconWorkbenchSession s;
    s.session_id = id;
    s.created_at = "2025-03-01T08:00:00+00:00";
    s.updated_at = updated_at;
    return s;
  }
  // Sorted because directory_iterator gives no fixed order.
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order matters: root_ is built from tmp_, and store_ from root_, fs_ and clock_, so
  // store_ must stay last.
  testing::TempDir tmp_;
  fs::path root_ = tmp_ / "icon_workbench";
  RealFileSystem fs_;
  StepClock clock_;
  IconWorkbenchStore store_{root_, fs_, clock_};
};

TEST_F(IconStoreTest, ListsReadableSessionsLatestFirst) {
  store_.save_session(session("a1", "2025-03-01T09:00:00+00:00"));
  store_.save_session(session("b2", "2025-03-01T10:00:00.5+00:00"));
  // From here on, each planted file must be skipped without failing the listing: broken JSON, a
  // non-object, an empty id and null folders.
  write_file(root_ / "sessions/bad.json", "{not json");
  write_file(root_ / "sessions/array.json", "[1, 2]");
  write_file(root_ / "sessions/noid.json", R"({"session_id": ""})");
  write_file(root_ / "sessions/nofolders.json", R"({"session_id": "x", "folders": null})");
  // Well-formed JSON with an id, but the .tmp ending marks it as a leftover temporary file and not
  // a session.
  write_file(root_ / "sessions/c3.json.0123456789abcdef0123456789abcdef.tmp", R"({"session_id": "c3"})");
  std::vector<std::string> ids;
  for (const auto& s : store_.list_sessions()) ids.push_back(s.session_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b2", "a1"}));
  // A file that exists but does not read fails the load with that failure, not with not found.
  EXPECT_THROW(store_.load_session("nofolders"), icon::IconRecordError);
  EXPECT_THROW(store_.load_session("bad"), std::exception);
}

TEST_F(IconStoreTest, IdsOutsideTheRuleAreNotFoundWithoutTouchingTheDisk) {
  write_file(tmp_ / "outside.json", R"({"session_id": "outside"})");
  // Covers both kinds of slash, a colon, the empty id, the parent directory and a non-ASCII
  // letter.
  for (const std::string id : {"../outside", "a/b", "a\\b", "c:x", "", "..", "é"}) {
    try {
      store_.load_session(id);
      // Reached only if the load returned normally.
      ADD_FAILURE() << id;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::NotFound) << id;
    }
    EXPECT_THROW(store_.delete_session(id), ServiceError) << id;
    // "s1" is acceptable, so the refusal must come from the folder id: both parts of the path are
    // checked.
    EXPECT_THROW(store_.preview_directory("s1", id), ServiceError) << id;
  }
  EXPECT_TRUE(fs::exists(tmp_ / "outside.json"));
}

TEST_F(IconStoreTest, DeleteWithoutAFileStillRemovesThePreviews) {
  const fs::path dir = store_.preview_directory("gone", "f1");
  write_file(dir / "v1.png", "png");
  // The result tells whether a session file existed. Previews are removed either way, so orphaned
  // images can still be cleared.
  EXPECT_FALSE(store_.delete_session("gone"));
  EXPECT_FALSE(fs::exists(root_ / "previews/gone"));
  store_.save_session(session("kept", "t"));
  EXPECT_TRUE(store_.delete_session("kept"));
  EXPECT_FALSE(fs::exists(root_ / "sessions/kept.json"));
}

TEST_F(IconStoreTest, PreviewRemovalNeverFollowsALinkOutOfTheSession) {
  write_file(tmp_ / "precious/keep.png", "mine");
  const fs::path dir = store_.preview_directory("s1", "f1");
  // Removal has to delete the link itself. Descending through it would delete keep.png outside the
  // store.
  fs::create_directory_symlink(tmp_ / "precious", dir / "link");
  store_.remove_session_assets("s1");
  EXPECT_FALSE(fs::exists(root_ / "previews/s1"));
  EXPECT_EQ(read_file(tmp_ / "precious/keep.png"), "mine");
}

TEST_F(IconStoreTest, SessionImagesAreOnlyFilesInsideTheSessionsOwnPreviews) {
  const fs::path dir = store_.preview_directory("s1", "f1");
  write_file(dir / "v1.png", "png");
  // A real file in a neighbouring session, so the "../.." path below is refused for its location
  // and not because nothing is there.
  write_file(root_ / "previews/s2/f1/v1.png", "other session");
  write_file(tmp_ / "secret.txt", "secret");
  // Lies in the right directory by name but resolves outside it, so checking the unresolved path
  // would not be enough.
  fs::create_symlink(tmp_ / "secret.txt", dir / "v2.png");
  EXPECT_TRUE(store_.is_session_image("s1", dir / "v1.png"));
  // The relative name and the directory itself are refused as well: the path must lead to a file
  // in this session.
  for (const fs::path& p : {dir / "missing.png", dir / ".." / ".." / "s2/f1/v1.png", tmp_ / "secret.txt",
                            dir / "v2.png", fs::path("v1.png"), dir})
    EXPECT_FALSE(store_.is_session_image("s1", p)) << p;
}

TEST_F(IconStoreTest, TemplatesFileIsWrittenOnFirstReadAndLegacyArraysAreRead) {
  auto templates = store_.load_templates();
  // These 16 are the builtins. They are not written out, so the new file holds an empty user list.
  EXPECT_EQ(templates.size(), 16u);
  EXPECT_EQ(Json::parse(read_file(root_ / "templates.json")),
            (Json{{"schema_version", 1}, {"user_templates", Json::array()}}));

  // The older layout is a bare array. u1 claims to be builtin, but whatever comes from this file
  // is loaded as a user template.
  write_file(root_ / "templates.json",
             R"([{"template_id": "u1", "name": "一", "prompt_template": "{{subject}}", "is_builtin": true},
                 {"template_id": "u2", "name": "二", "prompt_template": "x"}])");
  templates = store_.load_templates();
  // User templates follow the 16 builtins, so they start at index 16.
  ASSERT_EQ(templates.size(), 18u);
  EXPECT_EQ(templates[16].template_id, "u1");
  EXPECT_FALSE(templates[16].is_builtin);
  EXPECT_FALSE(templates[17].is_builtin);
  EXPECT_TRUE(Json::parse(read_file(root_ / "templates.json")).is_array());  // reading never rewrites
  // Saving, unlike reading, converts the file to the object layout.
  store_.save_user_templates({templates[16], templates[17]});
  const Json saved = Json::parse(read_file(root_ / "templates.json"));
  EXPECT_EQ(saved["schema_version"], 1);
  EXPECT_EQ(saved["user_templates"].size(), 2u);
  EXPECT_EQ(saved["user_templates"][0]["is_builtin"], false);

  // A damaged file must raise an error and stay as it is. Falling back to an empty list would let
  // the next save overwrite the user's templates.
  for (const char* broken :
       {"{", R"({"user_templates": {}})", R"({"schema_version": "one"})", R"({"user_templates": [1]})"}) {
    write_file(root_ / "templates.json", broken);
    EXPECT_ANY_THROW(store_.load_templates()) << broken;
    EXPECT_EQ(read_file(root_ / "templates.json"), broken);
  }
}

TEST_F(IconStoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  store_.save_session(session("s1", "old"));
  const std::string before = read_file(root_ / "sessions/s1.json");
  quorvane::testing::FailingFileSystem failing;
  failing.error = std::errc::io_error;
  // Fails at the rename, after the new content has gone to a temporary file, so both the old file
  // and the clean-up are put to the test.
  failing.fail_on = [](const std::string& op, const fs::path&) { return op == "rename"; };
  // Shares the directory with store_, which wrote the old file through the real file system.
  IconWorkbenchStore broken(root_, failing, clock_);
  EXPECT_THROW(broken.save_session(session("s1", "new")), fs::filesystem_error);
  EXPECT_EQ(read_file(root_ / "sessions/s1.json"), before);
  EXPECT_EQ(names(root_ / "sessions"), (std::vector<std::string>{"s1.json"}));
}

TEST_F(IconStoreTest, SessionFileIsListedAndSavedUnderItsInnerId) {
  // The id inside the record wins over the file name, both in the listing and as the name used on
  // saving. The missing folders field is accepted, unlike the null one above.
  write_file(root_ / "sessions/outer.json", R"({"session_id": "inner", "updated_at": "t"})");
  auto listed = store_.list_sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].session_id, "inner");
  store_.save_session(listed[0]);
  EXPECT_TRUE(fs::exists(root_ / "sessions/inner.json"));
}

}  // namespace
}  // namespace quorvane::icon_testing
