// The refusals of the planning, execution and history routes, each with
// its status and reply shape, and the utility routes.
#include <gtest/gtest.h>

#include "tests/backend/http/planning_fixture.h"

namespace quorvane::testing {
namespace {

const char* kLines = "a.txt | file | 笔记 | 文本\nb.pdf | file | 文档 | 报告";

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

struct RefusalCase {
  const char* name;
  const char* stage;   // the session's stage before the call
  const char* action;  // POST /api/sessions/{id}/<action>
  Json body;
  int status;
  Json expected;         // {"detail": ..} or {"error_code": ..} (a snapshot must come with error_code)
  bool planned = false;  // the model has placed every item first
};

TEST(PlanningRefusals, EachRouteAnswersItsRefusalWithItsShape) {
  PlanningProject p;
  p.file("a.txt", "a");
  p.file("b.pdf", "b");
  p.models.add_rule(planner_rule(Json::array({{{"content", "已整理。"}, {"diff", "all"}, {"target_dir", "Docs"}}})));
  p.start();
  const RefusalCase cases[] = {
      {"chat outside planning",
       "ready_to_execute",
       "messages",
       {{"content", "hi"}},
       409,
       {{"error_code", "SESSION_STAGE_CONFLICT"}}},
      {"edit without any target",
       "planning",
       "update-item",
       {{"item_id", "F001"}},
       404,
       {{"detail", "ITEM_NOT_FOUND"}}},
      {"edit of an unknown item",
       "planning",
       "update-item",
       {{"item_id", "F009"}, {"target_dir", "X"}},
       404,
       {{"detail", "ITEM_NOT_FOUND"}}},
      {"absolute folder",
       "planning",
       "update-item",
       {{"item_id", "F001"}, {"target_dir", "/etc"}},
       400,
       {{"error_code", "ABSOLUTE_TARGET_DIR_NOT_ALLOWED"}}},
      {"folder above the session",
       "planning",
       "update-item",
       {{"item_id", "F001"}, {"target_dir", "../x"}},
       400,
       {{"error_code", "TARGET_DIR_OUTSIDE_ROOT"}}},
      {"inside the review area",
       "planning",
       "update-item",
       {{"item_id", "F001"}, {"target_dir", "Review/sub"}},
       400,
       {{"error_code", "REVIEW_SUBDIRECTORY_NOT_ALLOWED"}}},
      {"unknown slot",
       "planning",
       "update-item",
       {{"item_id", "F001"}, {"target_slot", "D999"}},
       404,
       {{"detail", "TARGET_SLOT_NOT_FOUND"}}},
      {"restore of an item never moved by hand",
       "ready_for_precheck",
       "restore-ai-suggestion",
       {{"item_id", "F001"}},
       409,
       {{"error_code", "AI_SUGGESTION_NOT_FOUND"}},
       true},
      {"restore of an item the plan does not hold",
       "planning",
       "restore-ai-suggestion",
       {{"item_id", "F001"}},
       404,
       {{"detail", "ITEM_NOT_FOUND"}}},
      {"suggestions without a precheck",
       "planning",
       "apply-target-conflict-suggestions",
       Json::object(),
       409,
       {{"error_code", "TARGET_CONFLICT_SUGGESTIONS_NOT_FOUND"}}},
      {"precheck of a prechecked plan",
       "ready_to_execute",
       "precheck",
       Json::object(),
       409,
       {{"error_code", "SESSION_STAGE_CONFLICT"}}},
      {"return from planning",
       "planning",
       "return-to-planning",
       Json::object(),
       409,
       {{"error_code", "SESSION_STAGE_CONFLICT"}}},
      {"execute while planning",
       "planning",
       "execute",
       {{"confirm", true}},
       409,
       {{"error_code", "SESSION_STAGE_CONFLICT"}}},
      {"execute unconfirmed", "planning", "execute", {{"confirm", false}}, 400, {{"detail", "CONFIRMATION_REQUIRED"}}},
      {"rollback while planning",
       "planning",
       "rollback",
       {{"confirm", true}},
       409,
       {{"error_code", "SESSION_STAGE_CONFLICT"}}},
      {"rollback preview without executions",
       "completed",
       "rollback",
       {{"confirm", false}},
       409,
       {{"error_code", "NOTHING_TO_ROLL_BACK"}}},
      {"rollback without executions",
       "completed",
       "rollback",
       {{"confirm", true}},
       409,
       {{"error_code", "NOTHING_TO_ROLL_BACK"}}},
      {"cleanup of a stale session",
       "stale",
       "cleanup-empty-dirs",
       Json::object(),
       409,
       {{"error_code", "SESSION_STAGE_CONFLICT"}}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = p.scanned_session(kLines);
    if (c.planned) {
      ASSERT_EQ(p.post(api(id, "messages"), Json{{"content", "整理"}}).status, 200);
    }
    p.edit(id, [&c](OrganizerSession& s) { s.stage = c.stage; });
    ASSERT_EQ(p.get("/api/sessions/" + id).status, 200);  // load repairs settle first
    const OrganizerSession before = p.stored(id);
    const Reply reply = p.post(api(id, c.action), c.body);
    EXPECT_EQ(reply.status, c.status) << reply.text;
    if (c.expected.contains("detail")) {
      EXPECT_EQ(reply.body, c.expected);
    } else {
      EXPECT_EQ(reply.body["error_code"], c.expected["error_code"]) << reply.text;
      EXPECT_EQ(reply.body["session_snapshot"]["session_id"], id);
    }
    // A refusal changes nothing.
    EXPECT_EQ(p.stored(id).to_dict(), before.to_dict());
    ASSERT_EQ(p.post(api(id, "abandon")).status, 200);
  }

  // Ids that name nothing.
  EXPECT_EQ(p.post(api("nope", "rollback"), Json{{"confirm", false}}).body, (Json{{"detail", "SESSION_NOT_FOUND"}}));
  EXPECT_EQ(p.post(api("a.b", "precheck")).status, 404);
  EXPECT_EQ(p.get(api("nope", "journal")).body, (Json{{"detail", "SESSION_NOT_FOUND"}}));
  // Bodies are checked before anything runs.
  EXPECT_EQ(p.service->call("POST", api("nope", "execute")).status, 422);
  EXPECT_EQ(p.post(api("nope", "messages"), Json::object()).status, 422);
}

TEST(PlanningRefusals, HistoryListsPastADamagedJournalAndRefusesBusyEntries) {
  PlanningProject p;
  p.start();
  const fs::path journals = p.project / "output" / "history" / "executions";
  fs::create_directories(journals);
  std::ofstream(journals / "damaged.json") << "{not json";
  std::ofstream(journals / "partial.json") << Json{{"execution_id", "partial"}}.dump();
  const Json good{{"execution_id", "good1"}, {"target_dir", p.work.string()}, {"created_at", "2026-01-02T00:00:00"},
                  {"status", "completed"},   {"items", Json::array()},        {"rollback_attempts", Json::array()},
                  {"rule_snapshot", nullptr}};
  std::ofstream(journals / "good1.json") << good.dump(2);
  // A session that is not finished is listed with its stage.
  p.file("f.txt", "f");
  const std::string id = p.scanned_session("f.txt | file | p | s");

  Reply list = p.get("/api/history");
  ASSERT_EQ(list.status, 200) << list.text;
  std::map<std::string, std::string> entries;
  for (const Json& e : list.body) entries[e["execution_id"]] = e["status"];
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"good1", "completed"}, {id, "planning"}}));

  Reply search = p.get("/api/history/search?q=%20%20&limit=0");
  EXPECT_EQ(search.body, (Json{{"query", "  "}, {"total", 0}, {"matches", Json::array()}}));
  EXPECT_EQ(p.get("/api/history/search?q=a&limit=many").status, 422);

  // A session that was scanning a moment ago counts as busy.
  p.edit(id, [](OrganizerSession& s) { s.stage = "scanning"; });
  Reply busy = p.del("/api/history/" + id);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, (Json{{"detail", "SESSION_LOCKED"}}));
  EXPECT_EQ(p.del("/api/history/nothing-here").body, (Json{{"detail", "HISTORY_ENTRY_NOT_FOUND"}}));
  EXPECT_EQ(p.del("/api/history/..%2Fx").status, 404);
  Reply deleted = p.del("/api/history/good1");
  EXPECT_EQ(deleted.body["entry_type"], "execution");
  EXPECT_FALSE(fs::exists(journals / "good1.json"));
}

TEST(RuleDraftRoutes, ProfileDraftsTheirRefusalsAndModelFailures) {
  PlanningProject p;
  fs::create_directories(p.work / "Docs");
  fs::create_directories(p.work / "Docs" / "Bills");
  const std::string docs = (p.work / "Docs").string(), bills = (p.work / "Docs" / "Bills").string();
  const Json args{{"drafts", Json::array({{{"path", bills}, {"draft_description", "账单"}, {"basis", "名称"}}})}};
  // Rules are tried newest first: one draft answer, then a refused key.
  p.models.add_rule(ScriptedRule::status(401, "invalid api key"));
  p.models.add_rule(ScriptedRule::chat("drafts")
                        .when_prompt("【同一配置中其他目录")
                        .uses(1)
                        .reply_tool_call("submit_rule_drafts", args.dump()));
  p.start();
  const Reply profile =
      p.post("/api/target-profiles",
             Json{{"name", "家"},
                  {"directories", {{{"path", docs}, {"description", "文档"}}, {{"path", bills}, {"label", "账单"}}}}});
  ASSERT_EQ(profile.status, 200) << profile.text;
  const std::string pid = profile.body["item"]["profile_id"];
  const std::string route = "/api/target-profiles/" + pid + "/rule-drafts";

  // One listed folder: the other is its context, as the parent folder.
  Reply one = p.post(route, Json{{"paths", {bills}}});
  ASSERT_EQ(one.status, 200) << one.text;
  ASSERT_EQ(one.body["items"].size(), 1u);
  EXPECT_EQ(one.body["items"][0]["draft_description"], "账单");
  EXPECT_EQ(one.body["items"][0]["label"], "账单");
  const std::string prompt = p.models.requests().back().body;
  EXPECT_NE(prompt.find("[父目录]"), std::string::npos);

  Reply outside = p.post(route, Json{{"paths", {"/elsewhere"}}});
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body, (Json{{"error_code", "RULE_DRAFTS_PATHS_NOT_IN_PROFILE"},
                                {"detail", "RULE_DRAFTS_PATHS_NOT_IN_PROFILE"},
                                {"message", "指定的目录不在当前规则配置中。"}}));
  EXPECT_EQ(p.post("/api/target-profiles/nope/rule-drafts").body, (Json{{"detail", "TARGET_PROFILE_NOT_FOUND"}}));
  // Without a body every folder is drafted; the model refuses the key.
  Reply failed = p.service->call("POST", route);
  EXPECT_EQ(failed.status, 502) << failed.text;
  EXPECT_EQ(failed.body["error_code"], "RULE_DRAFTS_MODEL_AUTH");
  EXPECT_EQ(failed.body["detail"], "RULE_DRAFTS_MODEL_AUTH");
  // A session that is not completed has no drafts.
  p.file("f.txt", "f");
  const std::string id = p.scanned_session("f.txt | file | p | s");
  Reply early = p.post(api(id, "rule-drafts"));
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body["error_code"], "SESSION_STAGE_CONFLICT");
}

// A model that answers without the forced tool call, or with arguments
// that are no JSON, is a 502 with the code and the page's message on both
// routes, and the session stays as it was.
TEST(RuleDraftRoutes, UnusableModelRepliesAre502OnBothRoutes) {
  PlanningProject p;
  fs::create_directories(p.work / "Docs");
  p.file("Docs/a.txt", "a");
  p.start();
  const Reply profile =
      p.post("/api/target-profiles", Json{{"name", "家"}, {"directories", {{{"path", (p.work / "Docs").string()}}}}});
  ASSERT_EQ(profile.status, 200) << profile.text;
  const std::string profile_route =
      "/api/target-profiles/" + profile.body["item"]["profile_id"].get<std::string>() + "/rule-drafts";
  // A completed session whose journal moved a.txt into Docs.
  const std::string id = p.scanned_session("Docs | dir | 文档 | 资料");
  const fs::path journals = p.project / "output" / "history" / "executions";
  fs::create_directories(journals);
  std::ofstream(journals / "j1.json") << Json{
      {"execution_id", "j1"},
      {"target_dir", p.work.string()},
      {"created_at", "2026-01-02T00:00:00+00:00"},
      {"status", "success"},
      {"items",
       {{{"action_type", "MOVE"},
         {"status", "success"},
         {"message", ""},
         {"source_before", (p.work / "a.txt").string()},
         {"target_after", (p.work / "Docs" / "a.txt").string()}}}},
      {"rollback_attempts", Json::array()},
      {"rule_snapshot", nullptr}}.dump(2);
  p.edit(id, [](OrganizerSession& s) {
    s.stage = "completed";
    s.last_journal_id = "j1";
  });
  const std::string session_route = api(id, "rule-drafts");

  const char* unreadable = "生成规则初稿失败，模型返回的内容无法解析，请重试。";
  struct Case {
    const char* name;
    ScriptedRule reply;
    const char* code;
  };
  const Case cases[] = {
      {"text only", ScriptedRule::chat().reply_text("这些目录分别是文档。"), "RULE_DRAFTS_MISSING_TOOL_CALL"},
      {"unreadable arguments", ScriptedRule::chat().reply_tool_call("submit_rule_drafts", "{\"drafts\": [{\"path\""),
       "RULE_DRAFTS_INVALID_JSON"},
  };
  for (const Case& c : cases) {
    p.models.clear_rules();
    p.models.add_rule(c.reply);
    for (const std::string& route : {profile_route, session_route}) {
      SCOPED_TRACE(std::string(c.name) + " " + route);
      const OrganizerSession before = p.stored(id);
      const Reply r = p.post(route);
      EXPECT_EQ(r.status, 502) << r.text;
      EXPECT_EQ(r.body, (Json{{"error_code", c.code}, {"detail", c.code}, {"message", unreadable}}));
      EXPECT_EQ(p.stored(id).to_dict(), before.to_dict());
    }
  }
  EXPECT_EQ(p.models.requests_to("/chat/completions").size(), 4u);
}

TEST(UtilityRoutes, CommonFoldersOpenDirAndSelectDir) {
  PlanningProject p;
  // The service's HOME is the project folder.
  const fs::path home = p.project;
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                        "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
                                                        "XDG_DESKTOP_DIR=\"$HOME/\"\n"
                                                        "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
  for (const char* d : {"下载", "Downloads", "Desktop", "Documents", "Music"}) fs::create_directories(home / d);
  p.start();

  Reply dirs = p.get("/api/utils/common-dirs");
  ASSERT_EQ(dirs.status, 200) << dirs.text;
  // The entry wins over the English name; an entry naming HOME counts as
  // unset; a named folder that is missing is left out (Music stays out).
  EXPECT_EQ(dirs.body, (Json::array({{{"label", "下载"}, {"path", (home / "下载").string()}},
                                     {{"label", "桌面"}, {"path", (home / "Desktop").string()}},
                                     {{"label", "文档"}, {"path", (home / "Documents").string()}}})));

  p.file("plain.txt", "x");
  for (const Json& body : {Json{{"path", (p.work / "plain.txt").string()}}, Json{{"path", (p.work / "gone").string()}},
                           Json{{"path", nullptr}}, Json::object(), Json{{"path", "  "}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(p.post("/api/utils/open-dir", body).body, (Json{{"detail", "INVALID_PATH"}}));
  }
  // No display in the test's environment: no chooser can be shown.
  Reply chooser = p.post("/api/utils/select-dir");
  EXPECT_EQ(chooser.status, 503);
  EXPECT_EQ(chooser.body, (Json{{"detail", "SELECT_DIR_UNAVAILABLE"}}));
}

// open-dir hands the folder to the desktop's default handler for folders:
// here a script, named in the service's own mimeapps.list, that records
// what it was given. A file is refused before any handler is asked.
TEST(UtilityRoutes, OpenDirHandsTheFolderToTheDesktopsFolderHandler) {
  PlanningProject p;
  const fs::path home = p.project;  // the service's HOME
  const fs::path opened = p.dir / "opened.txt";
  const fs::path opener = p.dir / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  fs::create_directories(home / ".local/share/applications");
  std::ofstream(home / ".local/share/applications/folder-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folder opener\nExec=" << opener.string()
      << " %u\nMimeType=inode/directory;\n";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config/mimeapps.list") << "[Default Applications]\ninode/directory=folder-opener.desktop\n";
  p.file("inside/a.txt", "a");
  p.start();

  const fs::path folder = p.work / "inside";
  EXPECT_EQ(p.post("/api/utils/open-dir", Json{{"path", (folder / "a.txt").string()}}).status, 400);
  const Reply r = p.post("/api/utils/open-dir", Json{{"path", folder.string()}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body, (Json{{"status", "ok"}}));
  // The handler runs on its own: wait for its line.
  std::vector<std::string> lines;
  eventually([&] {
    std::ifstream in(opened);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return !lines.empty();
  });
  // GIO hands a local folder over as its path.
  EXPECT_EQ(lines, std::vector<std::string>{folder.string()});
}

}  // namespace
}  // namespace quorvane::testing
