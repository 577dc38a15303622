// Stored files the service cannot use as asked: an id that names the store's
// index, a damaged session or journal file, an unreadable sessions folder.
// Each is answered in JSON, named in runtime.log, and left as it is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/backend/http/service_fixture.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string replaced(std::string pattern, const std::string& name, const std::string& value) {
  pattern.replace(pattern.find(name), name.size(), value);
  return pattern;
}

// A body each route accepts, so that the id is what it refuses.
Json body_for(const std::string& route) {
  static const std::map<std::string, Json> bodies = {
      {"/messages", {{"content", "整理"}}},
      {"/update-item", {{"item_id", "F001"}, {"target_dir", "Docs"}}},
      {"/restore-ai-suggestion", {{"item_id", "F001"}}},
      {"/execute", {{"confirm", true}}},
      {"/rollback", {{"confirm", false}}},
      {"/incremental-selection", {{"selected_target_dirs", Json::array()}}},
      {"/confirm-targets", {{"selected_target_dirs", Json::array()}}},
  };
  for (const auto& [suffix, body] : bodies)
    if (route.ends_with(suffix)) return body;
  return Json::object();
}

// The name of the store's index is no session id, on every route that takes
// one (read from the service's own route table) and in the history.
TEST(StoredFilesHttp, TheIndexNameIsNoSessionId) {
  Folders f;
  RunningService service(f.project);
  ASSERT_EQ(service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).status, 200);
  const fs::path index = f.project / "output/sessions/latest_by_directory.json";
  ASSERT_TRUE(fs::exists(index));
  const std::string before = text_of(index);

  ChildProcess lister(built_program("quorvane_api"), {{"QUORVANE_PROJECT_ROOT", f.project.string()}},
                      f.tmp / "routes.txt", {"--print-routes"});
  ASSERT_EQ(lister.wait_exit(), 0);
  int checked = 0;
  for (const Json& route : Json::parse(text_of(f.tmp / "routes.txt"))) {
    const std::string pattern = route["path"];
    if (!pattern.starts_with("/api/sessions/{session_id}")) continue;
    const std::string method = route["method"];
    const std::string path = replaced(pattern, "{session_id}", "latest_by_directory");
    const Json body = body_for(pattern);
    const Reply r = service.call(method, path, method == "GET" || method == "DELETE" ? nullptr : &body);
    EXPECT_EQ(r.status, 404) << method << " " << pattern << " " << r.text;
    EXPECT_EQ(r.body, (Json{{"detail", "SESSION_NOT_FOUND"}})) << method << " " << pattern;
    ++checked;
  }
  EXPECT_GE(checked, 16);
  const Reply history = service.call("DELETE", "/api/history/latest_by_directory");
  EXPECT_EQ(history.status, 404) << history.text;
  EXPECT_EQ(history.body, (Json{{"detail", "HISTORY_ENTRY_NOT_FOUND"}}));
  EXPECT_EQ(text_of(index), before);
}

// A session file that is no session record, and a journal that is no
// journal: every route that reads them answers JSON naming the file, the log
// names it, and the file stays as it was.
TEST(StoredFilesHttp, DamagedSessionAndJournalFilesAreNamedAndKept) {
  Folders f;
  RunningService service(f.project);
  const fs::path sessions = f.project / "output/sessions";
  const fs::path journals = f.project / "output/history/executions";
  const std::string fine = service.post("/api/sessions", Json{{"target_dir", f.dir("a")}}).body["session_id"];
  // A completed session whose journal is damaged.
  const std::string done = service.post("/api/sessions", Json{{"target_dir", f.dir("b")}}).body["session_id"];
  Json record = Json::parse(text_of(sessions / (done + ".json")));
  record["stage"] = "completed";
  record["last_journal_id"] = "j1";
  std::ofstream(sessions / (done + ".json")) << record.dump(2);
  fs::create_directories(journals);
  std::ofstream(journals / "j1.json") << "{\"execution_id\": \"j1\", \"items\": [";

  struct Case {
    const char* name;
    std::string id;
    std::string text;  // the damaged file's content
    const char* code;
    fs::path file;
  };
  const std::string broken = "0123456789abcdef0123456789abcdef", partial = "fedcba9876543210fedcba9876543210";
  const Case cases[] = {
      {"not JSON", broken, "{\"session_id\": \"", "STORED_FILE_UNREADABLE", sessions / (broken + ".json")},
      {"no folder", partial, Json{{"session_id", partial}, {"stage", "draft"}}.dump(), "STORED_FILE_UNREADABLE",
       sessions / (partial + ".json")},
  };
  for (const Case& c : cases) std::ofstream(c.file) << c.text;
  struct Call {
    const char* method;
    const char* action;  // after /api/sessions/{id}
    Json body;
  };
  const Call calls[] = {{"GET", "", Json()},
                        {"POST", "/resume", Json::object()},
                        {"POST", "/abandon", Json::object()},
                        {"POST", "/messages", {{"content", "整理"}}},
                        {"POST", "/rollback", {{"confirm", false}}}};
  for (const Case& c : cases) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(c.name) + " " + call.method + call.action);
      const Reply r =
          service.call(call.method, "/api/sessions/" + c.id + call.action, call.body.is_null() ? nullptr : &call.body);
      EXPECT_EQ(r.status, 500) << r.text;
      EXPECT_EQ(r.body, (Json{{"error_code", c.code}, {"detail", c.file.string()}})) << r.text;
    }
    EXPECT_EQ(text_of(c.file), c.text);
  }
  const Reply journal = service.call("GET", "/api/sessions/" + done + "/journal");
  EXPECT_EQ(journal.status, 500) << journal.text;
  EXPECT_EQ(journal.body,
            (Json{{"error_code", "STORED_FILE_UNREADABLE"}, {"detail", (journals / "j1.json").string()}}));
  EXPECT_EQ(text_of(journals / "j1.json"), "{\"execution_id\": \"j1\", \"items\": [");

  // The log names each file; the rest of the service goes on.
  const std::string log = text_of(f.project / "logs/backend/runtime.log");
  for (const fs::path& file : {cases[0].file, cases[1].file, journals / "j1.json"})
    EXPECT_NE(log.find("file=" + file.string()), std::string::npos) << file;
  EXPECT_EQ(service.call("GET", "/api/sessions/" + fine).status, 200);
  EXPECT_EQ(service.call("GET", "/api/history").status, 200);
}

// A sessions folder the service may not read: it starts all the same, names
// the folder in runtime.log and the file in its replies, and changes nothing.
// Root reads any folder, so then the service runs as the user nobody.
TEST(StoredFilesHttp, AnUnreadableSessionsFolderDoesNotStopTheService) {
  Folders f;
  std::vector<std::string> runner;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to run the service as another user";
    runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    fs::permissions(f.tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                      fs::perms::group_read | fs::perms::others_read);
    for (const auto& entry : fs::recursive_directory_iterator(f.tmp.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
  const fs::path sessions = f.project / "output/sessions";
  std::string id;
  {
    RunningService first(f.project, {}, runner);
    const Reply created = first.post("/api/sessions", Json{{"target_dir", f.dir("a")}});
    ASSERT_EQ(created.status, 200) << created.text;
    id = created.body["session_id"];
  }
  const fs::path record = sessions / (id + ".json");
  const std::string before = text_of(record);
  fs::permissions(sessions, fs::perms::none);

  RunningService service(f.project, {}, runner);
  const Reply health = service.call("GET", "/api/health");
  ASSERT_EQ(health.status, 200) << text_of(f.project / "service-output.txt");
  const std::string log = text_of(f.project / "logs/backend/runtime.log");
  EXPECT_NE(log.find("sessions.folder_unreadable path=" + sessions.string()), std::string::npos) << log;

  const Reply read = service.call("GET", "/api/sessions/" + id);
  EXPECT_EQ(read.status, 500) << read.text;
  EXPECT_EQ(read.body, (Json{{"error_code", "STORED_FILE_UNREADABLE"}, {"detail", record.string()}}));
  const Reply create = service.post("/api/sessions", Json{{"target_dir", f.dir("b")}});
  EXPECT_EQ(create.status, 500) << create.text;
  EXPECT_EQ(create.body.value("error_code", ""), "STORED_FILE_UNREADABLE") << create.text;
  EXPECT_TRUE(create.body.value("detail", "").starts_with(sessions.string())) << create.text;
  EXPECT_EQ(service.call("GET", "/api/history").status, 200);
  EXPECT_EQ(service.call("GET", "/api/target-profiles").status, 200);

  fs::permissions(sessions, fs::perms::owner_all);
  EXPECT_EQ(text_of(record), before);
}

}  // namespace
}  // namespace quorvane::testing
