/*
 * Drives the icon workbench of a running service over HTTP and checks the replies, the files it
 * leaves under the project and the events it streams. A test makes a Project on disk, starts the
 * service on it and, where a model must answer, points the service's settings at a scripted model
 * server whose rules have to be in place before the request that needs them. JSON calls go through
 * the service fixture, while raw_call carries image bytes and answers that must be compared byte
 * for byte. EventReader listens on its own thread while the test thread makes calls, so the two
 * share its text under a mutex until that thread is joined.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/backend/http/service_fixture.h"
#include "tests/support/sample_files.h"
#include "tests/support/scripted_model_server.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kApi = "/api/icon-workbench";

// Binary mode keeps the bytes comparable with the PNG that was sent. A file that cannot be opened
// gives an empty string, so a comparison with real image bytes fails instead of throwing.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An answer with its body left unparsed. Status 0 means that no HTTP answer came, which no
// expected status in these tests matches.
struct Raw {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends one request with the token header. Any method but GET goes out as a POST, and body and
// content_type are used for the POST alone.
Raw raw_call(int port, const std::string& method, const std::string& path, const std::string& body = {},
             const std::string& content_type = "application/octet-stream") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(kHangGuard);
  httplib::Headers headers{{"x-quorvane-token", "tok"}};
  httplib::Result r = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body, content_type);
  // A failed connection or a timeout holds no response to dereference, so it becomes the empty Raw
  // with status 0.
  if (!r) return {};
  return {r->status, r->get_header_value("Content-Type"), r->body};
}

// Reads an icon event stream on its own thread until `last` has been seen `times` times.
class EventReader {
 public:
  // The thread starts in the constructor body, once the mutex and the text exist. Path and last
  // are captured by value because the arguments may be gone before the thread reads them.
  EventReader(int port, const std::string& path, std::string last, int times) {
    thread_ = std::thread([this, port, path, last, times] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(kHangGuard);
      int seen = 0;
      client.Get(path + "?access_token=tok", [&](const char* data, size_t n) {
        std::lock_guard lock(mutex_);
        text_.append(data, n);
        // The whole text is counted again for each chunk, since an event line can be split between
        // two chunks and would be missed by a search of the new data alone. The newline in the
        // search text keeps a longer event name with the same beginning from counting.
        seen = 0;
        for (std::size_t at = text_.find("event: " + last + "\n"); at != std::string::npos;
             at = text_.find("event: " + last + "\n", at + 1))
          ++seen;
        // Returning false makes the client drop the connection, which is how the reader leaves a
        // stream that would otherwise stay open.
        return seen < times;
      });
    });
  }
  // A joinable thread must be joined before it is destroyed, or the program terminates. The join
  // blocks until the wanted events have come or the request ends some other way.
  ~EventReader() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the stream has sent `text` (it subscribes before its first event).
  bool wait_for(const std::string& text) {
    // The lock is taken anew for each poll, so the reader can append between two looks.
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return text_.find(text) != std::string::npos;
    });
  }
  // Event types in the order they came.
  std::vector<std::string> types() {
    // Joining first means that nothing writes the text any more, so it is read without the lock.
    // It also makes this call wait for the last expected event; use wait_for to look at a stream
    // that is still running.
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> out;
    std::istringstream lines(text_);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("event: ")) out.push_back(line.substr(7));
    // The prefix "event: " is 7 characters long, so substr(7) leaves the bare type.
    return out;
  }
  // Waits for the end of the stream like types(), and gives what was received, data lines
  // included.
  std::string text() {
    if (thread_.joinable()) thread_.join();
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::thread thread_;
};

// A project folder for the service and a work folder with targets for the icons. The order of the
// fields matters: project and work are built from tmp, which must therefore be declared before
// them.
struct Project {
  TempDir tmp;
  fs::path project = tmp / "project";
  fs::path work = tmp / "work";
  Project() {
    fs::create_directories(project);
    // On disk "broken" is a folder like the other two. Its generation fails because of a scripted
    // rule that matches its prompt.
    for (const char* name : {"music", "photos", "broken"}) {
      fs::create_directories(work / name / "sub");
      std::ofstream(work / name / "a.txt") << "x";
    }
  }
  std::string dir(const char* name) const { return (work / name).string(); }
  // Images lie below this as session id, folder id, then file name, such as v1.png.
  fs::path previews() const { return project / "output/icon_workbench/previews"; }
};

// Gives a pointer into the session passed in, or null when no folder has the name. The session
// must be a named value that outlives the pointer, not a temporary.
const Json* folder_named(const Json& session, const std::string& name) {
  for (const Json& f : session["folders"])
    if (f["folder_name"] == name) return &f;
  return nullptr;
}

// One session is taken through the whole flow, and later steps build on earlier ones: the second
// generation makes the version that the upload starts from, and the upload makes the version that
// is applied.
TEST(IconWorkbenchHttp, AnalyseGenerateTemplatesUploadAndApplyRoundTrip) {
  Project p;
  ScriptedModelServer models;
  RunningService service(p.project);
  const std::string png = tiny_png_bytes();

  // The text model, used for the analyses, is set in the general settings. The image model has its
  // own settings in the workbench config below.
  const Json text_model{{"families",
                         {{"text",
                           {{"preset", {{"OPENAI_BASE_URL", models.base_url()}, {"OPENAI_MODEL", "text-m"}}},
                            {"secret", {{"action", "replace"}, {"value", "text-key"}}}}}}}};
  ASSERT_EQ(service.call("PATCH", "/api/settings", &text_model).status, 200);
  const Reply configured = service.post(
      kApi + "/config",
      Json{{"image_model", {{"base_url", models.base_url()}, {"model", "image-m"}, {"api_key", "image-key"}}},
           {"analysis_concurrency_limit", 2},
           {"image_concurrency_limit", 2}});
  ASSERT_EQ(configured.status, 200) << configured.text;
  // The key comes back empty, and secret_state is what tells that one is stored.
  EXPECT_EQ(configured.body["image_model"]["api_key"], "");
  EXPECT_EQ(configured.body["image_model"]["secret_state"], "stored");

  const Reply created =
      service.post(kApi + "/sessions", Json{{"target_paths", {p.dir("music"), p.dir("photos"), p.dir("broken")}}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body["session_id"];
  const std::string session = kApi + "/sessions/" + id;
  // The reader stops at the second completed generation because this test generates twice: once
  // for the three folders and once more for music.
  EventReader events(service.port(), session + "/events", "icon.generation.completed", 2);
  // The snapshot shows that the stream is subscribed. Starting the analysis before it arrives
  // could lose the first events, which the counts at the end rely on.
  ASSERT_TRUE(events.wait_for("event: icon.session.snapshot\n"));

  // The analyses are answered once two of them wait at the model server together.
  for (const char* name : {"music", "photos", "broken"}) {
    // The rule matches the folder name in the prompt, so each folder gets its own subject whatever
    // order the requests arrive in. The answers are held under the name "pair" until that is
    // released.
    ScriptedRule rule = ScriptedRule::icon_analysis("分类", std::string("a ") + name + " symbol", "说明", true);
    models.add_rule(rule.when_prompt(std::string("当前文件夹名称: ") + name + "\n").held("pair"));
  }
  models.reset_max_in_flight();
  // The release needs its own thread, because the analyze call below blocks this one until its
  // answers come. It releases even if two requests never meet, so a broken limit shows as a failed
  // expectation and not as a hang.
  auto release = std::async(std::launch::async, [&] {
    eventually([&] { return models.in_flight() >= 2; });
    models.release("pair");
  });
  const Reply analysed = service.post(session + "/analyze", Json::object());
  release.get();
  ASSERT_EQ(analysed.status, 200) << analysed.text;
  EXPECT_EQ(models.requests_to("/chat/completions").size(), 3u);
  // Exactly 2 is needed: 1 would mean that the analyses ran one after another, and 3 that the
  // limit was passed.
  EXPECT_EQ(models.max_in_flight(), 2u) << "the analysis limit of 2 holds at the model server";
  for (const Json& f : analysed.body["folders"]) EXPECT_EQ(f["analysis_status"], "ready") << f["folder_name"];

  models.add_rule(ScriptedRule::image_b64(png));
  // This rule is added after the general image rule and answers for the prompts it matches. The
  // prompt begins with "a broken symbol" because the analysis of that folder supplied that
  // subject.
  models.add_rule(ScriptedRule::status(500, "quota exceeded").when([](const RecordedRequest& r) {
    return r.json.value("prompt", "").starts_with("a broken symbol");
  }));
  // An empty folder list stands for all folders of the session, as the versions of the three
  // folders below show.
  const Reply generated = service.post(session + "/generate", Json{{"folder_ids", Json::array()}});
  ASSERT_EQ(generated.status, 200) << generated.text;
  const Json& music = *folder_named(generated.body, "music");
  const Json& broken = *folder_named(generated.body, "broken");
  EXPECT_EQ(music["versions"][0]["status"], "ready");
  EXPECT_EQ(folder_named(generated.body, "photos")->at("versions")[0]["status"], "ready");
  EXPECT_EQ(broken["versions"][0]["status"], "error");
  EXPECT_TRUE(broken["last_error"].get<std::string>().starts_with("接口请求失败: 500 "));
  // Music and photos count as ready, while the failed version of broken is kept with its error and
  // not counted.
  EXPECT_EQ(generated.body["ready_count"], 2);
  const std::string music_id = music["folder_id"];
  const fs::path v1 = p.previews() / id / music_id / "v1.png";
  EXPECT_EQ(music["versions"][0]["image_path"], v1.string());
  EXPECT_EQ(read_bytes(v1), png);
  const Raw image = raw_call(service.port(), "GET", music["versions"][0]["image_url"]);
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.content_type, "image/png");
  EXPECT_EQ(image.body, png);

  // A prompt edit survives a new analysis and drives the next generation.
  ASSERT_EQ(service.post(session + "/folders/" + music_id + "/prompt", Json{{"prompt", " 我的提示词 "}}).status, 200);
  // This analysis would bring back the subject "a music symbol" if it replaced the edited prompt.
  // The generation after it must send the edit, without the spaces around it.
  ASSERT_EQ(service.post(session + "/analyze", Json{{"folder_ids", {music_id}}}).status, 200);
  const Reply again = service.post(session + "/generate", Json{{"folder_ids", {music_id}}});
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(models.requests_to("/images/generations").back().json["prompt"], "我的提示词");
  EXPECT_EQ(folder_named(again.body, "music")->at("versions").size(), 2u);
  EXPECT_EQ(folder_named(again.body, "music")->at("current_prompt"), "我的提示词");

  // Templates: made, rendered into a folder, deleted; built-ins refuse changes.
  const Reply made = service.post(kApi + "/templates",
                                  Json{{"name", "水墨"}, {"prompt_template", "{{subject}} in ink, {{category}}"}});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::string template_id = made.body["template"]["template_id"];
  const Reply listed = service.call("GET", kApi + "/templates");
  // The new template comes after the 16 that are there already, which makes 17 and puts it at
  // index 16.
  ASSERT_EQ(listed.body["templates"].size(), 17u);
  EXPECT_EQ(listed.body["templates"][16]["name"], "水墨");
  const std::string photos_id = folder_named(again.body, "photos")->at("folder_id");
  // The subject and category of the photos analysis fill the placeholders, giving "a photos symbol
  // in ink, 分类, ". The prompt continues after that, so only its beginning is compared.
  const Reply applied =
      service.post(session + "/apply-template", Json{{"template_id", template_id}, {"folder_ids", {photos_id}}});
  ASSERT_EQ(applied.status, 200) << applied.text;
  EXPECT_EQ(applied.body["template_name"], "水墨");
  EXPECT_TRUE(folder_named(applied.body, "photos")
                  ->at("current_prompt")
                  .get<std::string>()
                  .starts_with("a photos symbol in ink, 分类, "));
  const Json rename{{"name", "x"}};
  EXPECT_EQ(service.call("PATCH", kApi + "/templates/3d_clay", &rename).text,
            R"({"detail":"ICON_TEMPLATE_NOT_FOUND"})");
  // The parentheses around the Json value are needed: the preprocessor would take the commas
  // inside its braces for separators between macro arguments.
  EXPECT_EQ(service.call("DELETE", kApi + "/templates/" + template_id).body,
            (Json{{"status", "ok"}, {"template_id", template_id}}));

  // A background-removed upload becomes the new current version.
  const std::string v2 = folder_named(again.body, "music")->at("versions")[1]["version_id"];
  const Raw upload = raw_call(service.port(), "POST",
                              session + "/folders/" + music_id + "/versions/" + v2 + "/add-processed?suffix=nobg", png);
  ASSERT_EQ(upload.status, 200) << upload.body;
  const Json uploaded = Json::parse(upload.body)["session"];
  const Json& versions = folder_named(uploaded, "music")->at("versions");
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(folder_named(uploaded, "music")->at("current_version_id"), versions[2]["version_id"]);
  EXPECT_EQ(read_bytes(p.previews() / id / music_id / "v3_nobg.png"), png);

  // apply-ready hands out tasks; the report stores the results.
  const Reply ready = service.post(session + "/apply-ready", Json::object());
  ASSERT_EQ(ready.status, 200) << ready.text;
  // Three folders split into two tasks, music with its uploaded version and photos with its
  // generated one, and one skipped item, broken, whose current version failed.
  EXPECT_EQ(ready.body["total"], 3);
  EXPECT_EQ(ready.body["ready_count"], 2);
  EXPECT_EQ(ready.body["skipped_items"][0]["message"], "当前版本未就绪");
  const Json& task = ready.body["tasks"][0];
  EXPECT_EQ(task["version_id"], versions[2]["version_id"]);
  EXPECT_EQ(task["image_path"], (p.previews() / id / music_id / "v3_nobg.png").string());
  EXPECT_EQ(task["save_mode"], "centralized");
  Json results = Json::array();
  // The status is chosen before the entry is added, so results is empty for the first task alone:
  // of the two tasks music is reported as applied and photos as failed.
  for (const Json& t : ready.body["tasks"])
    results.push_back({{"folder_id", t["folder_id"]},
                       {"folder_name", t["folder_name"]},
                       {"folder_path", t["folder_path"]},
                       {"version_id", t["version_id"]},
                       {"status", results.empty() ? "applied" : "failed"},
                       {"message", results.empty() ? "已应用" : "写入失败"}});
  const Reply reported = service.post(
      session + "/client-actions/report",
      Json{{"action_type", "apply_icons"}, {"results", results}, {"skipped_items", ready.body["skipped_items"]}});
  ASSERT_EQ(reported.status, 200) << reported.text;
  const Json& summary = reported.body["session"]["last_client_action"];
  EXPECT_EQ(summary["summary"]["message"], "应用图标已完成：成功 1，失败 1，跳过 1。");
  // The two reported results are followed by the skipped item, which is why index 2 is the one
  // without a folder path.
  EXPECT_EQ(summary["results"].size(), 3u);
  EXPECT_EQ(summary["results"][2]["folder_path"], nullptr);  // every field present, absent ones null
  EXPECT_EQ(folder_named(reported.body["session"], "music")->at("applied_version_id"), versions[2]["version_id"]);
  // The summary must be in the session file too, not just in the reply, or it would not be there
  // after a restart.
  const Json stored = Json::parse(read_bytes(p.project / "output/icon_workbench/sessions" / (id + ".json")));
  EXPECT_EQ(stored["last_client_action"], summary);

  const std::vector<std::string> types = events.types();
  // Guards the indexing below. The expected events add up to 12: one snapshot, at least one
  // analysis start, four analysis and four generation progress events, and two completed
  // generations.
  ASSERT_GE(types.size(), 12u);
  EXPECT_EQ(types[0], "icon.session.snapshot");
  EXPECT_EQ(types[1], "icon.analysis.started");
  // Three folders in the first analysis and music alone in the second give 3 + 1. The generations
  // count the same way, with the failed folder included.
  EXPECT_EQ(std::count(types.begin(), types.end(), "icon.analysis.progress"), 4);
  EXPECT_EQ(std::count(types.begin(), types.end(), "icon.generation.progress"), 4);
  EXPECT_EQ(types.back(), "icon.generation.completed");
}

// One request and the refusal it must get. A body of nullopt sends none, which differs from an
// empty object: that one is sent and can fail validation.
struct RefusalCase {
  std::string method;
  std::string path;
  std::optional<Json> body;
  int status;
  Json reply;  // null: only the status is checked
};

// The rows share one session, one folder and one template, so a refused request must leave these
// as they were for the rows after it. No model is configured here, which the analyze and generate
// rows depend on.
TEST(IconWorkbenchHttp, RefusalTable) {
  Project p;
  RunningService service(p.project);
  const Json created = service.post(kApi + "/sessions", Json{{"target_paths", {p.dir("music")}}}).body;
  const std::string s = kApi + "/sessions/" + created["session_id"].get<std::string>();
  const std::string f = created["folders"][0]["folder_id"];
  const std::string user_template = service.post(kApi + "/templates", Json{{"name", "mine"}, {"prompt_template", "x"}})
                                        .body["template"]["template_id"];
  // An id of 32 hex digits that belongs to no session. The table also tries "bad.id", and the two
  // must get the same 404.
  const std::string missing = kApi + "/sessions/0123456789abcdef0123456789abcdef";
  const auto detail = [](const std::string& d) { return Json{{"detail", d}}; };

  // Some rows fix which check comes first. Analyze on the missing session answers 404 although no
  // model is set, so the lookup comes before the model settings; on the existing session the same
  // call reaches the settings and answers 400.
  const RefusalCase cases[] = {
      {"POST", kApi + "/sessions", Json{{"target_paths", Json::array()}}, 400, detail("至少选择 1 个目标文件夹。")},
      {"POST", kApi + "/sessions", Json{{"target_paths", {(p.work / "nowhere").string()}}}, 400,
       detail("目标文件夹不存在。")},
      {"POST", kApi + "/sessions", Json{{"target_paths", "x"}}, 422, nullptr},
      {"GET", missing, std::nullopt, 404, detail("ICON_SESSION_NOT_FOUND")},
      {"GET", kApi + "/sessions/bad.id", std::nullopt, 404, detail("ICON_SESSION_NOT_FOUND")},
      {"DELETE", missing, std::nullopt, 404, detail("ICON_SESSION_NOT_FOUND")},
      {"GET", missing + "/events", std::nullopt, 404, detail("ICON_SESSION_NOT_FOUND")},
      {"POST", missing + "/scan", std::nullopt, 404, detail("ICON_SESSION_NOT_FOUND")},
      {"POST", missing + "/targets", Json{{"target_paths", {p.dir("music")}}}, 404, detail("ICON_SESSION_NOT_FOUND")},
      {"POST", s + "/targets", Json{{"target_paths", {p.dir("music")}}, {"mode", "merge"}}, 400,
       detail("不支持的目标更新模式。")},
      {"POST", missing + "/client-actions/report", Json{{"action_type", "apply_icons"}}, 404,
       detail("ICON_SESSION_NOT_FOUND")},
      {"POST", s + "/client-actions/report", Json::object(), 422, nullptr},
      {"POST", s + "/client-actions/report",
       Json{{"action_type", "apply_icons"}, {"results", Json::array({Json{{"folder_id", f}}})}}, 422, nullptr},
      {"DELETE", s + "/targets/nofolder", std::nullopt, 404, detail("ICON_FOLDER_NOT_FOUND")},
      {"DELETE", missing + "/targets/" + f, std::nullopt, 404, detail("ICON_FOLDER_NOT_FOUND")},
      {"POST", missing + "/analyze", Json::object(), 404, detail("ICON_FOLDER_NOT_FOUND")},
      {"POST", s + "/analyze", Json::object(), 400,
       detail("请先在全局设置中填写文本模型接口地址、模型 ID 和 API 密钥。")},
      {"POST", s + "/generate", Json::object(), 400,
       detail("请先在全局设置中填写图标工坊的图像生成接口地址、模型 ID 和 API 密钥。")},
      {"POST", s + "/folders/" + f + "/prompt", Json{{"prompt", "  "}}, 400, detail("提示词不能为空。")},
      {"POST", s + "/folders/nofolder/prompt", Json{{"prompt", "p"}}, 404, detail("ICON_FOLDER_NOT_FOUND")},
      {"POST", s + "/folders/" + f + "/prompt", Json::object(), 422, nullptr},
      {"POST", s + "/apply-ready", Json{{"folder_ids", {"nofolder"}}}, 404, detail("ICON_FOLDER_NOT_FOUND")},
      {"POST", s + "/folders/" + f + "/select-version", Json{{"version_id", "none"}}, 404,
       detail("ICON_VERSION_NOT_FOUND")},
      {"DELETE", s + "/folders/" + f + "/versions/none", std::nullopt, 404, detail("ICON_VERSION_NOT_FOUND")},
      {"GET", s + "/folders/" + f + "/versions/none/image", std::nullopt, 404, detail("ICON_IMAGE_NOT_FOUND")},
      {"GET", missing + "/folders/" + f + "/versions/none/image", std::nullopt, 404, detail("ICON_IMAGE_NOT_FOUND")},
      {"POST", kApi + "/config/presets/switch", Json{{"id", "nope"}}, 400, detail("图标生图预设不存在")},
      {"DELETE", kApi + "/config/presets/nope", std::nullopt, 400, detail("图标生图预设不存在")},
      {"POST", kApi + "/config/presets", Json{{"config", nullptr}}, 422, nullptr},
      {"POST", kApi + "/templates", Json{{"name", " "}, {"prompt_template", "x"}}, 400, detail("模板名称不能为空。")},
      {"POST", kApi + "/templates", Json{{"name", "3d 黏土"}, {"prompt_template", "x"}}, 400,
       detail("已存在同名模板。")},
      {"PATCH", kApi + "/templates/3d_clay", Json{{"name", "x"}}, 404, detail("ICON_TEMPLATE_NOT_FOUND")},
      {"PATCH", kApi + "/templates/" + user_template, Json{{"name", ""}}, 400, detail("模板名称不能为空。")},
      {"DELETE", kApi + "/templates/3d_clay", std::nullopt, 404, detail("ICON_TEMPLATE_NOT_FOUND")},
      {"POST", s + "/apply-template", Json{{"template_id", "nope"}}, 404, detail("ICON_TEMPLATE_OR_FOLDER_NOT_FOUND")},
      {"POST", missing + "/apply-template", Json{{"template_id", "3d_clay"}}, 404,
       detail("ICON_TEMPLATE_OR_FOLDER_NOT_FOUND")},
      {"POST", s + "/apply-template", Json{{"template_id", "3d_clay"}, {"folder_ids", {"x"}}}, 404,
       detail("ICON_TEMPLATE_OR_FOLDER_NOT_FOUND")},
  };
  for (const RefusalCase& c : cases) {
    // The pointer leads into the table row, which outlives the call; null stands for a request
    // without a body.
    const Reply r = service.call(c.method, c.path, c.body ? &*c.body : nullptr);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.text;
    if (!c.reply.is_null()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
  }

  // The processed upload: empty body, unknown version, bytes that are no image.
  const std::string upload = s + "/folders/" + f + "/versions/none/add-processed";
  // The version "none" does not exist either, so this answer shows that an empty body is refused
  // before the version is looked up.
  EXPECT_EQ(raw_call(service.port(), "POST", upload, "").body, R"({"detail":"EMPTY_IMAGE_DATA"})");
  EXPECT_EQ(raw_call(service.port(), "POST", upload, tiny_png_bytes()).body, R"({"detail":"ICON_ENTITY_NOT_FOUND"})");
  // The body "x" is no image, yet the answer is 404 and not 400: the lookup comes before the image
  // check.
  EXPECT_EQ(raw_call(service.port(), "POST", missing + "/folders/" + f + "/versions/v/add-processed", "x").status, 404);
  // The refused uploads must not even have made the preview folder.
  EXPECT_FALSE(fs::exists(p.previews() / created["session_id"].get<std::string>() / f));

  // Generic 500s are not answered for the routes that map nothing.
  EXPECT_EQ(service.call("GET", kApi + "/config").status, 200);
  // Still the one session from the start: the refused creations in the table left none behind, and
  // the refused DELETE removed none.
  EXPECT_EQ(service.call("GET", kApi + "/sessions").body["sessions"].size(), 1u);
}

// Covers the first event byte by byte, then the suffix and content checks of the upload, with one
// generated version as its base.
TEST(IconWorkbenchHttp, EventStreamStartsWithTheSnapshotAndUploadsAreChecked) {
  Project p;
  ScriptedModelServer models;
  RunningService service(p.project);
  service.post(kApi + "/config",
               Json{{"image_model", {{"base_url", models.base_url()}, {"model", "m"}, {"api_key", "k"}}}});
  const Json created = service.post(kApi + "/sessions", Json{{"target_paths", {p.dir("music")}}}).body;
  const std::string id = created["session_id"];
  const std::string session = kApi + "/sessions/" + id;
  const std::string f = created["folders"][0]["folder_id"];

  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(kHangGuard);
  // With the once header the stream ends after the snapshot, so a plain GET returns with a
  // complete body instead of waiting for further events.
  auto once = client.Get(session + "/events", httplib::Headers{{"x-quorvane-token", "tok"}, {"x-quorvane-once", "1"}});
  ASSERT_TRUE(once);
  EXPECT_TRUE(once->get_header_value("Content-Type").starts_with("text/event-stream"));
  ASSERT_TRUE(once->body.starts_with("event: icon.session.snapshot\ndata: ")) << once->body;
  // The JSON starts 6 characters after the start of "data: ". The newlines that end the event are
  // whitespace to the parser.
  const Json first = Json::parse(once->body.substr(once->body.find("data: ") + 6));
  EXPECT_EQ(first, (Json{{"event_type", "icon.session.snapshot"}, {"session_id", id}, {"session_snapshot", created}}));
  // One newline ends the event line, one the data line, and the blank line closes the event. More
  // would mean that the JSON was spread over lines, which the data field does not allow without a
  // prefix on each.
  EXPECT_EQ(std::count(once->body.begin(), once->body.end(), '\n'), 3);

  // A prompt saved by hand is enough for a generation, so no analysis runs here and no text model
  // is needed.
  service.post(session + "/folders/" + f + "/prompt", Json{{"prompt", "p"}});
  models.add_rule(ScriptedRule::image_b64(tiny_png_bytes()));
  const Json generated = service.post(session + "/generate", Json::object()).body;
  const std::string v1 = generated["folders"][0]["versions"][0]["version_id"];
  const std::string upload = session + "/folders/" + f + "/versions/" + v1 + "/add-processed";
  // The body begins like a GIF but holds no picture, so a check of the signature alone would let
  // it through.
  const Raw refused = raw_call(service.port(), "POST", upload + "?suffix=nobg", "GIF89a but not really");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(Json::parse(refused.body)["detail"].get<std::string>().find("不是可用的图像"), std::string::npos);
  // A suffix that is no plain name part is refused, never cleaned into one.
  for (const char* suffix : {"../../evil", "..%2F..%2Fx%20y", "%2F..%2F", "a%5Cb", "..", "x%20y"}) {
    // The image itself is valid, so the suffix is the one reason for a 400. In these values %2F is
    // a slash, %5C a backslash and %20 a space: "a%5Cb" stands for a\b.
    const Raw odd = raw_call(service.port(), "POST", upload + "?suffix=" + suffix, tiny_png_bytes());
    EXPECT_EQ(odd.status, 400) << suffix << " " << odd.body;
    EXPECT_NE(odd.body.find("文件名后缀"), std::string::npos) << suffix << " " << odd.body;
  }
  // An empty suffix is accepted and adds nothing to the name. The file is v2.png, so the refused
  // uploads before it used up no version number.
  const Raw plain = raw_call(service.port(), "POST", upload + "?suffix=", tiny_png_bytes());
  ASSERT_EQ(plain.status, 200) << plain.body;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(p.previews() / id / f)) files.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"v1.png", "v2.png"}));
  // Looks one and two levels above the folder's own previews, where the path in "../../evil" could
  // have led.
  EXPECT_FALSE(fs::exists(p.previews() / "evil.png") || fs::exists(p.previews() / id / "evil.png"));
  EXPECT_EQ(Json::parse(plain.body)["session"]["folders"][0]["versions"].size(), 2u);

  // Deleting the image file answers 404 on the image route.
  fs::remove(p.previews() / id / f / "v1.png");
  EXPECT_EQ(raw_call(service.port(), "GET", session + "/folders/" + f + "/versions/" + v1 + "/image").body,
            R"({"detail":"ICON_IMAGE_NOT_FOUND"})");
}

// A PNG cut anywhere inside its image data never becomes a version, however
// the decode check's work is split; the whole one does. Each cut is sent
// four times, since a check that loses a read error loses it only now and
// then (mostly for cuts in the later half).
TEST(IconWorkbenchHttp, UploadsCutInsideTheImageDataAreRefused) {
  Project p;
  ScriptedModelServer models;
  RunningService service(p.project);
  service.post(kApi + "/config",
               Json{{"image_model", {{"base_url", models.base_url()}, {"model", "m"}, {"api_key", "k"}}}});
  const Json created = service.post(kApi + "/sessions", Json{{"target_paths", {p.dir("photos")}}}).body;
  const std::string session = kApi + "/sessions/" + created["session_id"].get<std::string>();
  const std::string f = created["folders"][0]["folder_id"];
  service.post(session + "/folders/" + f + "/prompt", Json{{"prompt", "p"}});
  models.add_rule(ScriptedRule::image_b64(tiny_png_bytes()));
  const Json generated = service.post(session + "/generate", Json::object()).body;
  const std::string v1 = generated["folders"][0]["versions"][0]["version_id"];
  const std::string upload = session + "/folders/" + f + "/versions/" + v1 + "/add-processed";

  // The same bytes are used for the cuts and for the whole upload at the end, which shows that the
  // cut is what gets an upload refused.
  const std::string png = noise_png(128);
  std::vector<std::size_t> accepted;
  // The cuts run from 4/20 to 19/20 of the file, 16 in all and 64 uploads with the repeats. For
  // 10000 bytes they fall at 2000, 2500 and so on up to 9500; multiplying before dividing keeps
  // the integer steps even.
  for (int k = 4; k < 20; ++k) {
    const std::size_t cut = png.size() * k / 20;
    for (int attempt = 0; attempt < 4; ++attempt) {
      const Raw r = raw_call(service.port(), "POST", upload, png.substr(0, cut));
      // Whatever is not a 400 is recorded, a call without an answer included. A cut is added once
      // per failed attempt, so the size counts uploads and not distinct cuts.
      if (r.status != 400) accepted.push_back(cut);
    }
  }
  // The message is built only when the expectation fails, so front() is not called on an empty
  // vector. The cuts grow, so the first one recorded is the shortest.
  EXPECT_TRUE(accepted.empty()) << accepted.size() << " cut uploads were not refused, the first cut at "
                                << accepted.front() << " of " << png.size() << " bytes";
  const Raw whole = raw_call(service.port(), "POST", upload, png);
  ASSERT_EQ(whole.status, 200) << whole.body;
  // The generated version and the whole upload make 2, so no refused cut was added to the session.
  EXPECT_EQ(Json::parse(whole.body)["session"]["folders"][0]["versions"].size(), 2u);
}

}  // namespace
}  // namespace quorvane::testing
