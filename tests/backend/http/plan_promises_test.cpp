// What the precheck's preview promises is what execution does, and what
// rollback gives back, on the setups besides "one folder, organised in
// place": several sources, whole folders and files, a separate output
// folder, folders that move, assigning into existing folders, the session
// folder as its own target. Each case is a real scan with the scripted model
// server.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "tests/backend/http/planning_fixture.h"
#include "tests/backend/http/scan_fixture.h"

namespace quorvane::testing {
namespace {

// The id goes into the path as it stands, so it has to be the one the creation reply returned.
std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

// Wraps a list of moves as the diff the scripted planner replies with. The other three lists are
// sent empty, so a test's plan consists of moves alone: it renames no folder and leaves no open
// questions.
Json diff(const Json& move_updates) {
  return {{"directory_renames", Json::array()},
          {"move_updates", move_updates},
          {"unresolved_adds", Json::array()},
          {"unresolved_removals", Json::array()}};
}

// Builds one source per folder in "contents" mode, where the entries of the folder become the
// items. Sources keep the order of the list, which matters when two folders share a last name: in
// the p/docs and q/docs case the first is addressed as docs and the second as docs_2.
Json contents_sources(const fs::path& root, const std::vector<std::string>& folders) {
  Json sources = Json::array();
  for (const auto& f : folders)
    sources.push_back({{"source_type", "directory"}, {"path", (root / f).string()}, {"directory_mode", "contents"}});
  return sources;
}

// A preview path (relative to the session folder, or absolute) relative to
// the case's folder.
std::string case_path(const std::string& shown, const fs::path& session_folder, const fs::path& root) {
  // The server may show a path in either form, so both are brought to one spelling before they are
  // compared. With the session folder root/out, "文档/a.txt" and the absolute root/out/文档/a.txt both
  // become "out/文档/a.txt". Forward slashes from generic_string match the keys the cases are
  // written with.
  const fs::path p = fs::path(shown).is_absolute() ? fs::path(shown) : session_folder / shown;
  return fs::relative(p.lexically_normal(), root).generic_string();
}

// "atomic" makes the folder itself the item, so it moves with everything in it. contents_sources
// is the counterpart that offers the entries one by one.
Json whole_folder(const fs::path& path) {
  return {{"source_type", "directory"}, {"path", path.string()}, {"directory_mode", "atomic"}};
}
Json file_source(const fs::path& path) { return {{"source_type", "file"}, {"path", path.string()}}; }

// The slash is part of the prefix so that a sibling with a longer name does not count as inside:
// "a/photos/p.txt" is under "a/photos", but "a/photos_2/p.txt" is not.
bool under(const std::string& path, const std::string& folder) {
  return path == folder || path.starts_with(folder + "/");
}

// One row of the table below. Rows are filled by position, so a new field has to go in at the same
// place in every row, or at the end with a default as left_in_place has.
struct PromiseCase {
  const char* name;
  std::map<std::string, std::string> files;  // under the case's folder
  // The creation body for the case's folder.
  std::function<Json(const fs::path&)> create;
  // Items carry the name the session gives them. With one contents folder, or a plain target_dir,
  // that is the path inside the folder ("report.txt"); with other source lists it starts with the
  // source's alias ("s1/doc.txt", "photos_2").
  Json moves;  // the model's one plan: move updates, items named by path
  // Precheck refuses with errors holding these texts; `fix` (an update-item
  // body) mends it.
  std::vector<std::string> refused_for;
  // Posted only when refused_for has entries; rows that expect no refusal pass nullptr. An empty
  // target_dir in it means the item stays where it is.
  Json fix;
  bool take_suggestions = false;
  // These are item paths as the plan shows them, while left_in_place below holds paths from the
  // case's folder. The two lists need not match: a row can keep an item here that the journal is
  // not expected to list, such as the folder 文档 in the case that mends a refusal.
  std::vector<std::string> stay;                  // items (by path) planned to stay, never in the preview
  // Need not be the whole tree. Files that a row does not mention are still covered, because the
  // test follows every file that existed before the execution.
  std::map<std::string, std::string> afterwards;  // path -> content once executed
  std::vector<std::string> left_in_place = {};    // files the journal lists as left where they are
};

// All cases run through one ScanProject, one after the other. Each has its own numbered folder and
// sets the model's replies anew, so a row does not depend on the files or the plan of the row
// before it.
TEST(PlanPromises, EveryPreviewedMoveEndsWhereThePreviewSaidAndNothingElseMoves) {
  ScanProject p;
  const PromiseCase cases[] = {
      {"several sources, one output folder, items left unplaced",
       {{"s1/doc.txt", "doc"}, {"s1/keep_me.txt", "keep"}, {"s2/note.txt", "note"}, {"s2/keep_too.txt", "too"}},
       [](const fs::path& root) {
         // Two sources, so the items are named s1/... and s2/.... The plan says nothing about the
         // two keep files, and an item without a move has to end as skipped, with no slot.
         return Json{{"sources", contents_sources(root, {"s1", "s2"})}, {"output_dir", (root / "out").string()}};
       },
       {{{"item_id", "s1/doc.txt"}, {"target_dir", "文档"}}, {{"item_id", "s2/note.txt"}, {"target_dir", "笔记"}}},
       {},
       nullptr,
       false,
       {"s1/keep_me.txt", "s2/keep_too.txt"},
       {{"out/文档/doc.txt", "doc"}, {"out/笔记/note.txt", "note"}},
       {"s1/keep_me.txt", "s2/keep_too.txt"}},
      {"a separate output folder where the name is taken",
       {{"src/report.txt", "new report"}, {"src/other.txt", "other"}, {"out/文档/report.txt", "existing"}},
       [](const fs::path& root) {
         // out/文档/report.txt exists before the scan. Taking the suggestion gives the incoming file
         // the next free number, "report (2).txt", and the existing file keeps both its name and
         // its content.
         return Json{{"sources", contents_sources(root, {"src"})}, {"output_dir", (root / "out").string()}};
       },
       {{{"item_id", "report.txt"}, {"target_dir", "文档"}}, {{"item_id", "other.txt"}, {"target_dir", "文档"}}},
       {},
       nullptr,
       true,
       {},
       {{"out/文档/report.txt", "existing"},
        {"out/文档/report (2).txt", "new report"},
        {"out/文档/other.txt", "other"}}},
      {"several sources with one name, taken in the output folder too",
       {{"s1/a.txt", "from s1"}, {"s2/a.txt", "from s2"}, {"out/文档/a.txt", "existing"}},
       [](const fs::path& root) {
         // Three files compete for one name. The existing one keeps a.txt, the one from s1 gets
         // (2) and the one from s2 gets (3), so a suggested name must avoid the files on disk and
         // also the names already given out in the same plan.
         return Json{{"sources", contents_sources(root, {"s1", "s2"})}, {"output_dir", (root / "out").string()}};
       },
       {{{"item_id", "s1/a.txt"}, {"target_dir", "文档"}}, {{"item_id", "s2/a.txt"}, {"target_dir", "文档"}}},
       {},
       nullptr,
       true,
       {},
       {{"out/文档/a.txt", "existing"}, {"out/文档/a (2).txt", "from s1"}, {"out/文档/a (3).txt", "from s2"}}},
      // The second notes.md is planned by its alias and skipped: its warning names it, not the first.
      {"two files with one name from two folders, into an output folder",
       {{"Desktop/notes.md", "desktop note"}, {"Phone/notes.md", "phone note"}},
       [](const fs::path& root) {
         // Two numberings meet here. The alias adds its number after the whole name, notes.md_2,
         // and exists only in the plan; the suggested name on disk puts it before the extension,
         // "notes (2).md". The output folder starts empty, so the first file keeps its plain name.
         return Json{
             {"sources", Json::array({file_source(root / "Desktop/notes.md"), file_source(root / "Phone/notes.md")})},
             {"output_dir", (root / "Sorted").string()}};
       },
       {{{"item_id", "notes.md"}, {"target_dir", "文档"}}, {{"item_id", "notes.md_2"}, {"target_dir", "文档"}}},
       {},
       nullptr,
       true,
       {},
       {{"Sorted/文档/notes.md", "desktop note"}, {"Sorted/文档/notes (2).md", "phone note"}}},
      {"a folder sent to the review area while files go into it",
       {{"w/文档/old.txt", "old"}, {"w/a.txt", "a"}, {"w/b.txt", "b"}},
       [](const fs::path& root) {
         // The plan sends 文档 away and at the same time uses it as the destination of a.txt and
         // b.txt, which no order of moves can satisfy. Letting the folder stay removes the
         // contradiction, and the two files then go in beside old.txt.
         return Json{{"target_dir", (root / "w").string()}};
       },
       {{{"item_id", "文档"}, {"target_slot", "Review"}},
        {{"item_id", "a.txt"}, {"target_dir", "文档"}},
        {{"item_id", "b.txt"}, {"target_dir", "文档"}}},
       {"目录 文档 "},
       {{"item_id", "文档"}, {"target_dir", ""}},
       false,
       {"文档"},
       {{"w/文档/a.txt", "a"}, {"w/文档/b.txt", "b"}, {"w/文档/old.txt", "old"}}},
      {"folders moving into each other",
       {{"w/资料/r.txt", "r"}, {"w/归档/g.txt", "g"}, {"w/c.txt", "c"}},
       [](const fs::path& root) {
         // Each folder is the other's destination, hence one error for each. A single change mends
         // both: once 资料 stays, 归档 can move into it, and c.txt still goes there as planned.
         return Json{{"target_dir", (root / "w").string()}};
       },
       {{{"item_id", "资料"}, {"target_dir", "归档"}},
        {{"item_id", "归档"}, {"target_dir", "资料"}},
        {{"item_id", "c.txt"}, {"target_dir", "资料"}}},
       {"目录 归档 ", "目录 资料 "},
       {{"item_id", "资料"}, {"target_dir", ""}},
       false,
       {"资料"},
       {{"w/资料/归档/g.txt", "g"}, {"w/资料/c.txt", "c"}}},
      // The plan names the second of each name by its alias (photos_2,
      // notes.txt_2); on disk it keeps its own name.
      {"whole folders and files with one name",
       {{"a/photos/p.txt", "a photo"},
        {"b/photos/q.txt", "b photo"},
        {"a/notes.txt", "a note"},
        {"b/notes.txt", "b note"}},
       [](const fs::path& root) {
         // The two photos folders and the two notes files go to four different folders, so nothing
         // clashes. The row therefore takes no suggestions, and the check below that a move keeps
         // its file name applies to all four.
         return Json{{"sources", Json::array({whole_folder(root / "a/photos"), whole_folder(root / "b/photos"),
                                              file_source(root / "a/notes.txt"), file_source(root / "b/notes.txt")})},
                     {"output_dir", (root / "out").string()}};
       },
       {{{"item_id", "photos"}, {"target_dir", "相册"}},
        {{"item_id", "photos_2"}, {"target_dir", "旧相册"}},
        {{"item_id", "notes.txt"}, {"target_dir", "笔记"}},
        {{"item_id", "notes.txt_2"}, {"target_dir", "旧笔记"}}},
       {},
       nullptr,
       false,
       {},
       {{"out/相册/photos/p.txt", "a photo"},
        {"out/旧相册/photos/q.txt", "b photo"},
        {"out/笔记/notes.txt", "a note"},
        {"out/旧笔记/notes.txt", "b note"}}},
      {"a file that is also an item of a source folder, moved twice",
       {{"w/a.txt", "a"}, {"w/b.txt", "b"}},
       [](const fs::path& root) {
         // One file on disk becomes two items: w/a.txt through the folder and a.txt through the
         // file source. After the fix a.txt stays as an item while w/a.txt still moves the file,
         // so left_in_place lists w/b.txt and not w/a.txt.
         Json sources = contents_sources(root, {"w"});
         sources.push_back(file_source(root / "w/a.txt"));
         return Json{{"sources", sources}, {"output_dir", (root / "out").string()}};
       },
       {{{"item_id", "w/a.txt"}, {"target_dir", "文档"}}, {{"item_id", "a.txt"}, {"target_dir", "笔记"}}},
       {"w/a.txt 在计划中被移动 2 次（文档/a.txt、笔记/a.txt）"},
       {{"item_id", "a.txt"}, {"target_dir", ""}},
       false,
       {"a.txt", "w/b.txt"},
       {{"out/文档/a.txt", "a"}},
       {"w/b.txt"}},
      {"contents folders with one name",
       {{"p/docs/x.txt", "x"}, {"q/docs/y.txt", "y"}, {"q/docs/keep.txt", "keep"}},
       [](const fs::path& root) {
         // The alias comes from the last part of the path, so q/docs becomes docs_2 in the plan.
         // The file that stays is named docs_2/keep.txt as an item but q/docs/keep.txt on disk,
         // which is why the row spells it both ways.
         return Json{{"sources", contents_sources(root, {"p/docs", "q/docs"})},
                     {"output_dir", (root / "out").string()}};
       },
       {{{"item_id", "docs/x.txt"}, {"target_dir", "文档"}}, {{"item_id", "docs_2/y.txt"}, {"target_dir", "文档"}}},
       {},
       nullptr,
       false,
       {"docs_2/keep.txt"},
       {{"out/文档/x.txt", "x"}, {"out/文档/y.txt", "y"}, {"q/docs/keep.txt", "keep"}},
       {"q/docs/keep.txt"}},
      {"whole folders with one name into one folder",
       {{"a/photos/p.txt", "a photo"}, {"b/photos/q.txt", "b photo"}},
       [](const fs::path& root) {
         // A clash between whole folders is settled by numbering the folder: "photos (2)" is new,
         // while q.txt inside keeps its name. The two folders are not merged.
         return Json{{"sources", Json::array({whole_folder(root / "a/photos"), whole_folder(root / "b/photos")})},
                     {"output_dir", (root / "out").string()}};
       },
       {{{"item_id", "photos"}, {"target_dir", "相册"}}, {{"item_id", "photos_2"}, {"target_dir", "相册"}}},
       {},
       nullptr,
       true,
       {},
       {{"out/相册/photos/p.txt", "a photo"}, {"out/相册/photos (2)/q.txt", "b photo"}}},
      // The launcher's other setups, with the roots it sends.
      {"files from two folders, the output folder their common parent",
       {{"a/x.txt", "x"}, {"b/y.txt", "y"}, {"b/z.txt", "not a source"}},
       [](const fs::path& root) {
         // The output folder is the case's own folder, which also holds b/z.txt, a file that is no
         // source. It has to stay where it is without being listed as an item. The Review slot
         // resolves to review_root, so y.txt ends at Review/y.txt.
         return Json{{"sources", Json::array({file_source(root / "a/x.txt"), file_source(root / "b/y.txt")})},
                     {"output_dir", root.string()},
                     {"new_directory_root", root.string()},
                     {"review_root", (root / "Review").string()}};
       },
       {{{"item_id", "x.txt"}, {"target_dir", "文档"}}, {{"item_id", "y.txt"}, {"target_slot", "Review"}}},
       {},
       nullptr,
       false,
       {},
       {{"文档/x.txt", "x"}, {"Review/y.txt", "y"}, {"b/z.txt", "not a source"}}},
      {"a mix of folders and files",
       {{"src/a.txt", "a"}, {"src/b.txt", "b"}, {"proj/main.c", "int main;"}, {"misc/n.txt", "n"}},
       [](const fs::path& root) {
         // Three kinds of item in one plan: src/a.txt is an entry of a contents folder, proj is a
         // whole folder, and n.txt is a single file named without its parent misc. Two of them
         // share the destination 文档 without a clash.
         Json sources = contents_sources(root, {"src"});
         sources.push_back(whole_folder(root / "proj"));
         sources.push_back(file_source(root / "misc/n.txt"));
         return Json{{"sources", sources}, {"output_dir", (root / "out").string()}};
       },
       {{{"item_id", "src/a.txt"}, {"target_dir", "文档"}},
        {{"item_id", "proj"}, {"target_dir", "项目"}},
        {{"item_id", "n.txt"}, {"target_dir", "文档"}}},
       {},
       nullptr,
       false,
       {"src/b.txt"},
       {{"out/文档/a.txt", "a"}, {"out/项目/proj/main.c", "int main;"}, {"out/文档/n.txt", "n"}},
       {"src/b.txt"}},
      {"a separate output folder inside the source",
       {{"w/a.txt", "a"}, {"w/b.txt", "b"}, {"w/整理/old.txt", "old"}},
       [](const fs::path& root) {
         // The output folder is itself an entry of the source, so 整理 shows up as an item and has
         // to stay. Moving it would carry the destination of a.txt away. The journal is expected
         // to list b.txt, but not this folder.
         return Json{{"sources", contents_sources(root, {"w"})},
                     {"output_dir", (root / "w/整理").string()},
                     {"new_directory_root", (root / "w/整理").string()},
                     {"review_root", (root / "w/整理/Review").string()}};
       },
       {{{"item_id", "a.txt"}, {"target_dir", "文档"}}},
       {},
       nullptr,
       false,
       {"b.txt", "整理"},
       {{"w/整理/文档/a.txt", "a"}, {"w/整理/old.txt", "old"}},
       {"w/b.txt"}},
      {"assigning into folders inside the source",
       {{"w/a.txt", "a"}, {"w/b.jpg", "b"}, {"w/c.bin", "c"}, {"w/文档/old.txt", "old"}, {"w/照片/x.jpg", "x"}},
       [](const fs::path& root) {
         // D001 and D002 number the target directories in the order they are listed here. c.bin is
         // sent to Review and yet is expected to remain at w/c.bin, reported by the journal as
         // left in place. It is not in the stay list, so its status and slot are not checked.
         return Json{{"sources", contents_sources(root, {"w"})},
                     {"organize_method", "assign_into_existing_categories"},
                     {"target_directories", Json::array({(root / "w/文档").string(), (root / "w/照片").string()})},
                     {"new_directory_root", (root / "w").string()},
                     {"review_root", (root / "w/Review").string()}};
       },
       {{{"item_id", "a.txt"}, {"target_slot", "D001"}},
        {{"item_id", "b.jpg"}, {"target_slot", "D002"}},
        {{"item_id", "c.bin"}, {"target_slot", "Review"}}},
       {},
       nullptr,
       false,
       {},
       {{"w/文档/a.txt", "a"}, {"w/照片/b.jpg", "b"}, {"w/c.bin", "c"}},
       {"w/c.bin"}},
      {"assigning into folders inside the source, the placement root elsewhere",
       {{"w/a.txt", "a"}, {"w/b.jpg", "b"}, {"w/文档/old.txt", "old"}, {"w/照片/x.jpg", "x"}},
       [](const fs::path& root) {
         // The placement root points to a folder outside the source, and the test does not create
         // it. The files still have to land in the listed folders under w, because a slot's own
         // directory decides, not new_directory_root.
         return Json{{"sources", contents_sources(root, {"w"})},
                     {"organize_method", "assign_into_existing_categories"},
                     {"target_directories", Json::array({(root / "w/文档").string(), (root / "w/照片").string()})},
                     {"new_directory_root", (root / "sorted").string()},
                     {"review_root", (root / "sorted/Review").string()}};
       },
       {{{"item_id", "a.txt"}, {"target_slot", "D001"}}, {{"item_id", "b.jpg"}, {"target_slot", "D002"}}},
       {},
       nullptr,
       false,
       {},
       {{"w/文档/a.txt", "a"}, {"w/照片/b.jpg", "b"}}},
      {"assigning into the folders of a target profile",
       {{"inbox/a.txt", "a"},
        {"inbox/b.jpg", "b"},
        {"inbox/c.bin", "c"},
        {"lib/文档/old.txt", "old"},
        {"lib/照片/x.jpg", "x"}},
       [&p](const fs::path& root) {
         // The same list goes into the stored profile and into the creation body, so the labels
         // and descriptions agree on both sides. The order gives the slots: 文档 is D001 and 照片 is
         // D002.
         const Json directories{
             {{"path", (root / "lib/文档").string()}, {"label", "文档"}, {"description", "文字资料"}},
             {{"path", (root / "lib/照片").string()}, {"label", "照片"}, {"description", "图片"}}};
         const Reply profile = p.post("/api/target-profiles", {{"name", "资料库"}, {"directories", directories}});
         // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
         // used in a lambda that returns Json.
         EXPECT_EQ(profile.status, 200) << profile.text;
         return Json{{"sources", contents_sources(root, {"inbox"})},
                     {"organize_method", "assign_into_existing_categories"},
                     {"target_profile_id", profile.body["item"]["profile_id"]},
                     {"target_directories", Json::array({(root / "lib/文档").string(), (root / "lib/照片").string()})},
                     {"target_directory_details", directories},
                     {"new_directory_root", (root / "inbox").string()},
                     {"review_root", (root / "inbox/Review").string()}};
       },
       {{{"item_id", "a.txt"}, {"target_slot", "D001"}}, {{"item_id", "b.jpg"}, {"target_slot", "D002"}}},
       {},
       nullptr,
       false,
       {"c.bin"},
       {{"lib/文档/a.txt", "a"}, {"lib/照片/b.jpg", "b"}, {"inbox/c.bin", "c"}},
       {"inbox/c.bin"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter keeps the folders apart even if two rows had the same name, and p.dir.write
    // below wants paths relative to the project folder, hence the conversion there.
    const fs::path root = p.dir / ("promise_" + std::to_string(++n));
    for (const auto& [path, content] : c.files) p.dir.write(fs::relative(root / path, p.dir.path()).string(), content);
    const Json body = c.create(root);
    // The output folder exists before the session is created. Rows that give only a
    // new_directory_root get no such folder from the test.
    if (body.contains("output_dir")) fs::create_directories(body["output_dir"].get<std::string>());
    // The planner has a single reply, the row's plan. It has to be in place before the scan is
    // posted, since the scan is what leads to the planning.
    p.models.use(Json::array({planner(Json::array({{{"content", "已整理。"}, {"diff", diff(c.moves)}}})), analyst()}));
    const Reply created = p.post("/api/sessions", body);
    ASSERT_EQ(created.status, 200) << created.text;
    const std::string id = created.body["session_id"];
    // Preview and journal paths can be relative to this folder, which the server chooses. It is
    // read from the reply and not taken from the row, because with several sources it need not be
    // any of them.
    const fs::path folder = created.body["session_snapshot"]["target_dir"].get<std::string>();
    ASSERT_EQ(p.post(api(id, "scan")).status, 200);
    Json s = p.wait_settled(id);
    ASSERT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"] << s["last_error"];
    // A slot counts as new exactly when its folder is not on disk yet. This holds only before the
    // execution, which creates the folders: out/文档 is new in the first row and not in the second,
    // where report.txt already lies in it.
    for (const auto& slot : s["plan_snapshot"]["target_slots"])
      EXPECT_EQ(slot["is_new"], !fs::is_directory(slot["real_path"].get<std::string>())) << slot.dump();

    Reply checked = p.post(api(id, "precheck"));
    ASSERT_EQ(checked.status, 200) << checked.text;
    Json summary = checked.body["session_snapshot"]["precheck_summary"];
    // A refusal must put the session back to planning, so that the item can still be changed. The
    // number of errors is compared as well as their texts, so an additional, unexpected error
    // fails the case.
    if (!c.refused_for.empty()) {
      EXPECT_EQ(checked.body["session_snapshot"]["stage"], "planning");
      EXPECT_FALSE(summary["can_execute"].get<bool>());
      ASSERT_EQ(summary["blocking_errors"].size(), c.refused_for.size()) << summary.dump(1);
      // All errors are searched as one dumped string, so their order does not matter. The dump
      // keeps Chinese characters as they are, which is what lets a plain find match them.
      const std::string errors = summary["blocking_errors"].dump();
      for (const auto& text : c.refused_for) EXPECT_NE(errors.find(text), std::string::npos) << errors;
      const Reply fixed = p.post(api(id, "update-item"), c.fix);
      ASSERT_EQ(fixed.status, 200) << fixed.text;
      // The reply replaces the refused one, because everything further down reads checked and
      // summary and must see the mended plan.
      checked = p.post(api(id, "precheck"));
      ASSERT_EQ(checked.status, 200) << checked.text;
      summary = checked.body["session_snapshot"]["precheck_summary"];
    }
    if (c.take_suggestions) {
      ASSERT_FALSE(summary["target_conflict_suggestions"].empty()) << summary.dump(1);
      // Each skip's warning names the item it skips, not the one that takes the target.
      for (const Json& skip : summary["item_skips"]) {
        // The issue's text is a fixed prefix followed by the skip's own message. Both the text and
        // the item id have to match in the same issue, since with two files of one name the text
        // alone could belong to either.
        const Json line = "将跳过（留在原地）：" + skip["message"].get<std::string>();
        const Json& issues = summary["issues"];
        EXPECT_TRUE(std::any_of(issues.begin(), issues.end(),
                                [&](const Json& issue) {
                                  return issue["message"] == line &&
                                         issue["related_item_ids"] == Json::array({skip["item_id"]});
                                }))
            << skip.dump() << "\n"
            << issues.dump(1);
      }
      // The reply already carries a fresh precheck summary, so no further precheck is posted. Once
      // the suggestions are taken, each clashing item has a free name, and item_skips must be
      // empty below.
      checked = p.post(api(id, "apply-target-conflict-suggestions"));
      ASSERT_EQ(checked.status, 200) << checked.text;
      summary = checked.body["session_snapshot"]["precheck_summary"];
    }
    ASSERT_EQ(checked.body["session_snapshot"]["stage"], "ready_to_execute") << summary.dump(1);
    EXPECT_TRUE(summary["item_skips"].empty()) << summary.dump(1);
    EXPECT_TRUE(summary["blocking_errors"].empty()) << summary.dump(1);

    // Items that stay: no slot, no step.
    std::set<std::string> staying;
    // Collects the ids of the staying items for the check on the preview further down. Items
    // outside the row's stay list are passed over.
    for (const auto& item : checked.body["session_snapshot"]["plan_snapshot"]["items"]) {
      if (std::find(c.stay.begin(), c.stay.end(), item["source_relpath"]) == c.stay.end()) continue;
      EXPECT_EQ(item["status"], "skipped") << item.dump();
      EXPECT_EQ(item["target_slot_id"], "") << item.dump();
      staying.insert(item["item_id"].get<std::string>());
    }
    // Catches a path in the stay list that matched no item; the loop alone would pass over it
    // silently.
    EXPECT_EQ(staying.size(), c.stay.size());
    // Where the snapshot says an item's source is (through the alias its
    // path starts with) is the file the preview moves.
    const Json& snapshot = checked.body["session_snapshot"];
    // Turns an item's path back into a place on disk. For "docs_2/y.txt" the alias is "docs_2" and
    // the rest "/y.txt", giving the origin's path q/docs plus "/y.txt". A whole folder such as
    // "photos_2" has no slash, so the alias is the full path and the rest is empty.
    std::map<std::string, std::string> origin_of_item;
    for (const auto& item : snapshot["plan_snapshot"]["items"]) {
      const std::string relpath = item["source_relpath"];
      const auto slash = relpath.find('/');
      for (const auto& origin : snapshot["source_origins"]) {
        if (origin["alias"] != relpath.substr(0, slash)) continue;
        const std::string rest = slash == std::string::npos ? "" : relpath.substr(slash);
        origin_of_item[item["item_id"]] = origin["path"].get<std::string>() + rest;
      }
    }
    // Only one folder organised by its contents names its items without aliases.
    EXPECT_EQ(snapshot["source_origins"].empty(),
              !body.contains("sources") ||
                  (body["sources"].size() == 1 && body["sources"][0].value("directory_mode", "") == "contents"))
        << snapshot["source_origins"].dump();
    for (const auto& m : summary["move_preview"]) {
      // Without origins the item paths carry no alias to resolve, so there is nothing to compare
      // the preview with.
      if (snapshot["source_origins"].empty()) break;
      const auto found = origin_of_item.find(m["item_id"]);
      ASSERT_NE(found, origin_of_item.end()) << m.dump();
      // The origin may be absolute and the preview's source relative, so both go through case_path
      // first.
      EXPECT_EQ(case_path(found->second, folder, root), case_path(m["source"], folder, root)) << m.dump();
    }
    // The promise: source -> target, both relative to the case's folder.
    std::map<std::string, std::string> promised;
    // Builds the map from source to target that the execution is held to. A whole folder is one
    // entry here and stands for all files in it.
    for (const auto& m : summary["move_preview"]) {
      EXPECT_FALSE(staying.count(m["item_id"].get<std::string>())) << "previewed: " << m.dump();
      promised[case_path(m["source"], folder, root)] = case_path(m["target"], folder, root);
      // A move never renames, unless the user took a numbered name.
      if (!c.take_suggestions) {
        // Covers the aliases too: photos_2 must arrive as photos, since the alias belongs to the
        // plan and not to the disk.
        EXPECT_EQ(fs::path(m["target"].get<std::string>()).filename(),
                  fs::path(m["source"].get<std::string>()).filename())
            << m.dump();
      }
    }
    // Taken after all prechecks and right before the execution. It serves twice: as the list of
    // files to follow through the moves, and as the state the rollback must restore.
    const auto before = tree_of(root);
    const Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
    ASSERT_EQ(executed.status, 200) << executed.text;
    const Json report = executed.body["session_snapshot"]["execution_report"];
    EXPECT_EQ(report["skipped_count"], 0) << report.dump(1);
    const auto after = tree_of(root);

    // Works out where each earlier file should be now. With a/photos promised to out/相册/photos,
    // a/photos/p.txt is expected at out/相册/photos/p.txt; a file under no promised source is
    // expected where it was. The new place is computed from the old path, so promises are not
    // chained.
    for (const auto& [path, content] : before) {
      std::string now = path;
      for (const auto& [from, to] : promised)
        if (under(path, from)) now = to + path.substr(from.size());
      auto it = after.find(now);
      if (it == after.end()) {
        ADD_FAILURE() << path << " should be at " << now;
      } else {
        EXPECT_EQ(it->second, content) << path << " -> " << now;
      }
    }
    // The loop above trusts the preview; these places are written out by hand. A preview and an
    // execution that were wrong in the same way would pass the first check and fail here.
    for (const auto& [path, content] : c.afterwards) {
      auto it = after.find(path);
      ASSERT_NE(it, after.end()) << path;
      EXPECT_EQ(it->second, content) << path;
    }
    // The journal's left-in-place rows name where each staying file lies.
    const Json journal = p.service->call("GET", api(id, "journal")).body;
    std::set<std::string> left;
    for (const auto& row : journal["items"]) {
      // The journal also has rows for other outcomes, and this message is what marks an item as
      // left in place. If the wording changes, the set stays empty and the comparison below fails
      // for rows that expect entries.
      if (row["message"] != "未命中任何目标分类规则，选择留在原地") continue;
      const std::string at = case_path(row["source"], folder, root);
      EXPECT_EQ(row["target"], row["source"]) << row.dump();
      // The counts come first, so that at() is not reached for a path that is absent.
      EXPECT_TRUE(after.count(at) && before.count(at) && after.at(at) == before.at(at)) << "not there: " << row.dump();
      left.insert(at);
    }
    // Compared as whole sets, so a row for a file that did move fails as much as one that was not
    // written.
    EXPECT_EQ(left, std::set<std::string>(c.left_in_place.begin(), c.left_in_place.end())) << journal["items"].dump(1);

    // Rollback gives the tree back as it was, and its preview said so.
    const Reply preview = p.post(api(id, "rollback"), Json{{"confirm", false}});
    ASSERT_EQ(preview.status, 200) << preview.text;
    EXPECT_TRUE(preview.body["rollback_precheck"]["item_skips"].empty()) << preview.body["rollback_precheck"].dump(1);
    const Reply rolled = p.post(api(id, "rollback"), Json{{"confirm", true}});
    ASSERT_EQ(rolled.status, 200) << rolled.text;
    EXPECT_EQ(rolled.body["session_snapshot"]["rollback_report"]["status"], "success")
        << rolled.body["session_snapshot"]["rollback_report"].dump();
    EXPECT_EQ(tree_of(root), before);
  }
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// Assigning into existing folders with the session folder itself as a
// target, named in the list or left to the creation (which turns the folder
// into the list): its loose entries are still what is to be placed. Placed
// into the folder itself they stay; beside a folder of it as a second target
// they can go there.
TEST(PlanPromises, TheSessionFolderAsItsOwnTargetPlansItsLooseEntries) {
  ScanProject p;
  const struct {
    const char* name;
    // No value leaves target_directories out of the creation body, which is the case where the
    // creation supplies the folder by itself. That differs from a list holding "", where the test
    // names the folder.
    std::optional<std::vector<std::string>> targets;  // below the case's folder, "" for the folder itself
    Json moves;                                       // the model's plan
    // Sorted by bytes, so "Docs" comes before "a.txt". Docs is an item as long as only the session
    // folder is a target; in the last row it is a target itself and drops out of the plan.
    std::vector<std::string> planned;
    // Old path to new path, both below the session folder. Empty means that nothing moves, and the
    // case then ends after the plan.
    std::map<std::string, std::string> afterwards;
  } cases[] = {
      {"named in target_directories",
       std::vector<std::string>{""},
       {{{"item_id", "a.txt"}, {"target_slot", "D001"}}, {{"item_id", "b.txt"}, {"target_slot", "D001"}}},
       {"Docs", "a.txt", "b.txt"},
       {}},
      {"the creation's own folder",
       std::nullopt,
       {{{"item_id", "Docs"}, {"target_slot", "D001"}}},
       {"Docs", "a.txt", "b.txt"},
       {}},
      {"beside a folder of its own",
       std::vector<std::string>{"", "Docs"},
       {{{"item_id", "a.txt"}, {"target_slot", "D002"}}, {{"item_id", "b.txt"}, {"target_slot", "D001"}}},
       {"a.txt", "b.txt"},
       {{"a.txt", "Docs/a.txt"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = "own_target_" + std::to_string(++n);
    p.dir.write(base + "/a.txt", "a");
    p.dir.write(base + "/b.txt", "b");
    p.dir.write(base + "/Docs/old.txt", "old");
    const fs::path w = p.dir / base;
    Json extra{{"organize_method", "assign_into_existing_categories"}};
    if (c.targets) {
      extra["target_directories"] = Json::array();
      // The empty name is handled apart because w / "" would append a separator, and the target
      // would no longer be spelled like the session folder.
      for (const auto& t : *c.targets) extra["target_directories"].push_back((t.empty() ? w : w / t).string());
    }
    p.models.use(Json::array({planner(Json::array({{{"content", "已归入。"}, {"diff", diff(c.moves)}}})), analyst()}));
    const std::string id = p.session(w, extra);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(p.post(api(id, "scan")).status, 200);
    const Json s = p.wait_settled(id);
    ASSERT_TRUE(s["stage"] == "planning" || s["stage"] == "ready_for_precheck") << s["stage"] << s["last_error"];
    EXPECT_GE(p.models.answered_by("planner"), 1u);
    EXPECT_EQ(s["incremental_selection"]["pending_items_count"], c.planned.size()) << s["incremental_selection"];
    std::vector<std::string> planned;
    for (const auto& item : s["plan_snapshot"]["items"]) {
      planned.push_back(item["source_relpath"]);
      // An item sent to the folder it already lies in must read as skipped, just like one the plan
      // does not mention. In the second row the plan names Docs alone, and a.txt and b.txt are
      // skipped all the same.
      const bool moves = c.afterwards.count(item["source_relpath"]) > 0;
      EXPECT_EQ(item["status"], moves ? "planned" : "skipped") << item.dump();
    }
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(planned, c.planned);
    if (c.afterwards.empty()) {
      EXPECT_EQ(s["plan_snapshot"]["stats"]["move_count"], 0);
      // With no move planned there is nothing to preview or execute.
      continue;
    }
    const Reply checked = p.post(api(id, "precheck"));
    ASSERT_EQ(checked.status, 200) << checked.text;
    const Json summary = checked.body["session_snapshot"]["precheck_summary"];
    ASSERT_EQ(checked.body["session_snapshot"]["stage"], "ready_to_execute") << summary.dump(1);
    std::map<std::string, std::string> previewed;
    for (const auto& m : summary["move_preview"]) previewed[m["source"]] = m["target"];
    EXPECT_EQ(previewed, c.afterwards);
    const auto before = tree_of(w);
    ASSERT_EQ(p.post(api(id, "execute"), Json{{"confirm", true}}).status, 200);
    // The expected tree is the earlier one with the moved entries re-keyed. Comparing the whole
    // tree also shows a file that was added, lost or changed by the way.
    auto expected = before;
    for (const auto& [from, to] : c.afterwards) {
      expected[to] = expected[from];
      expected.erase(from);
    }
    EXPECT_EQ(tree_of(w), expected);
  }
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// An incremental session whose targets are picked after the scan (as for a
// session stored without them): the folders picked from the top level are
// where the preview, the execution and the rollback agree.
TEST(PlanPromises, TargetsPickedAfterTheScanAreWhereItemsGo) {
  ScanProject p;
  const fs::path w = p.dir / "w";
  p.dir.write("w/Photos/old.jpg", "old");
  p.dir.write("w/Music/m.mp3", "m");
  p.dir.write("w/a.jpg", "a");
  p.dir.write("w/b.mp3", "b");
  p.dir.write("w/c.txt", "c");
  const std::string id = p.session(
      w, {{"organize_method", "assign_into_existing_categories"}, {"target_directories", {(w / "Photos").string()}}});
  // Clears the targets in the stored session, so the scan finds none and has to ask for them. The
  // session was created with Photos as its target, which must not linger and decide the slots
  // later.
  p.edit_stored(id, [](Json& r) {
    r["selected_target_directories"] = Json::array();
    r["selected_target_directory_details"] = Json::array();
    r["incremental_selection"] = Json::object();
  });

  // The scan stops here to wait for a choice, so the stage can be read from its reply without
  // waiting for a plan.
  ASSERT_EQ(p.post(api(id, "scan")).body["session_snapshot"]["stage"], "selecting_incremental_scope");
  // Set before the selection is posted, since the planning follows from that. D001 and D002 refer
  // to the folders in the order they are picked below: Photos, then Music.
  p.models.use(Json::array({planner(Json::array({{{"content", "已归入。"},
                                                  {"diff", diff({{{"item_id", "a.jpg"}, {"target_slot", "D001"}},
                                                                 {{"item_id", "b.mp3"}, {"target_slot", "D002"}}})}}})),
                            analyst()}));
  // The folders are given by their names at the top level and not as full paths. The precheck
  // comes next with no wait, so the plan has to be ready when this call returns.
  const Reply picked = p.post(api(id, "incremental-selection"), {{"selected_target_dirs", {"Photos", "Music"}}});
  ASSERT_EQ(picked.status, 200) << picked.text;
  const Reply checked = p.post(api(id, "precheck"));
  ASSERT_EQ(checked.status, 200) << checked.text;
  const Json summary = checked.body["session_snapshot"]["precheck_summary"];
  ASSERT_EQ(checked.body["session_snapshot"]["stage"], "ready_to_execute") << summary.dump(1);
  std::map<std::string, std::string> previewed;
  for (const auto& m : summary["move_preview"]) previewed[m["source"]] = m["target"];
  // c.txt is in the folder but not in the plan, so it must not appear in the preview. Two entries
  // are the whole of it.
  EXPECT_EQ(previewed, (std::map<std::string, std::string>{{"a.jpg", "Photos/a.jpg"}, {"b.mp3", "Music/b.mp3"}}));

  const auto before = tree_of(w);
  ASSERT_EQ(p.post(api(id, "execute"), Json{{"confirm", true}}).status, 200);
  auto expected = before;
  for (const auto& [from, to] : previewed) {
    expected[to] = expected[from];
    expected.erase(from);
  }
  EXPECT_EQ(tree_of(w), expected);
  const Reply rolled = p.post(api(id, "rollback"), Json{{"confirm", true}});
  ASSERT_EQ(rolled.status, 200) << rolled.text;
  EXPECT_EQ(rolled.body["session_snapshot"]["rollback_report"]["status"], "success");
  EXPECT_EQ(tree_of(w), before);
}

}  // namespace
}  // namespace quorvane::testing

namespace quorvane::testing {
namespace {

// The launcher's one-click start: a folder, a profile whose folders lie
// elsewhere, no stop between the plan and the moves.
TEST(PlanPromises, TheOneClickStartMovesIntoTheProfilesFolders) {
  ScanProject p;
  const fs::path root = p.dir / "one_click";
  p.dir.write("one_click/inbox/a.txt", "a");
  p.dir.write("one_click/inbox/b.txt", "b");
  p.dir.write("one_click/lib/文档/old.txt", "old");
  // A list with one folder, shared by the profile and the creation body, so the plan has a single
  // destination.
  const Json directories{{{"path", (root / "lib/文档").string()}, {"label", "文档"}, {"description", "文字资料"}}};
  const Reply profile = p.post("/api/target-profiles", {{"name", "资料库"}, {"directories", directories}});
  ASSERT_EQ(profile.status, 200) << profile.text;
  // The plan is given as "all" and not as a list of moves; what the test expects from it is that
  // both inbox files go to the one target folder.
  p.models.use(Json::array({planner(Json::array({{{"content", "已归入。"}, {"diff", "all"}}})), analyst()}));
  // The body gives the profile and its folder details but no target_directories. With unattended
  // set, the scan below is the last request the test makes before the files have moved: it posts
  // neither a precheck nor an execute.
  const Reply created = p.post(
      "/api/sessions", {{"sources", Json::array({{{"source_type", "directory"}, {"path", (root / "inbox").string()}}})},
                        {"resume_if_exists", false},
                        {"organize_method", "assign_into_existing_categories"},
                        {"unattended", true},
                        {"target_profile_id", profile.body["item"]["profile_id"]},
                        {"target_directory_details", directories}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string id = created.body["session_id"];
  // Must be taken before the scan. The scan runs on into the moves without a stop, so a later
  // snapshot could already contain moved files.
  const auto before = tree_of(root);
  ASSERT_EQ(p.post(api(id, "scan")).status, 200);
  // Waiting for "interrupted" as well lets a failed run end the wait at once, and the next line
  // then reports the stage with its error.
  const Json s =
      p.wait_until(id, [](const Json& s) { return s["stage"] == "completed" || s["stage"] == "interrupted"; });
  ASSERT_EQ(s["stage"], "completed") << s["last_error"] << s["precheck_summary"].dump(1);
  EXPECT_EQ(s["execution_report"]["success_count"], 2) << s["execution_report"].dump();
  auto expected = before;
  // The name is declared as std::string, because the list holds plain character pointers and a
  // literal cannot be joined to one of those with a plus.
  for (const std::string name : {"a.txt", "b.txt"}) {
    expected["lib/文档/" + name] = expected["inbox/" + name];
    expected.erase("inbox/" + name);
  }
  EXPECT_EQ(tree_of(root), expected);
  // A run that nobody confirmed step by step must still leave a journal good enough to undo it
  // completely.
  ASSERT_EQ(p.post(api(id, "rollback"), Json{{"confirm", true}}).status, 200);
  EXPECT_EQ(tree_of(root), before);
}

}  // namespace
}  // namespace quorvane::testing
