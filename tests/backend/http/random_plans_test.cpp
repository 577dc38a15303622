// Seeded random trees and plans over HTTP, from a real scan with the
// standalone scripted model server: the model leaves items unmentioned,
// marks some unresolved, sends others to the review area or to folders named
// like the tree's own folders (some nested, some where the name is taken),
// organised in place and into a separate output folder from one or two
// sources. A plan the precheck refuses is mended in planning (the items its
// blocking issues name stay). For every plan the precheck allows, each move
// it promises ends where its preview said with the same content, every
// other file stays where it was, the rollback preview lists no skip, and the
// rollback gives every tree back.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "tests/backend/http/planning_fixture.h"
#include "tests/backend/http/scan_fixture.h"

namespace quorvane::testing {
namespace {

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

const std::vector<std::string> kFolders = {"文档", "资料", "归档", "照片", "旧资料"};
const std::vector<std::string> kFiles = {"report.pdf", "notes.txt", "a.txt", "photo.jpg", "data.csv", "readme.md"};

class Random {
 public:
  explicit Random(unsigned seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  const std::string& pick(const std::vector<std::string>& from) { return from[below(from.size())]; }
  // `n` different names of `from`.
  std::vector<std::string> some(const std::vector<std::string>& from, std::size_t n) {
    std::vector<std::string> names = from;
    std::shuffle(names.begin(), names.end(), rng_);
    names.resize(std::min(n, names.size()));
    return names;
  }

 private:
  std::mt19937 rng_;
};

// A tree of top-level files and folders (with files and maybe a subfolder)
// under `root`; the top-level entries, which the scan makes items.
std::vector<std::string> lay_out_tree(Random& r, TempDir& dir, const std::string& root) {
  std::vector<std::string> entries;
  for (const std::string& folder : r.some(kFolders, 1 + r.below(3))) {
    entries.push_back(folder);
    for (const std::string& file : r.some(kFiles, 1 + r.below(3)))
      dir.write(root + "/" + folder + "/" + file, root + "/" + folder + "/" + file);
    if (r.chance(40))
      dir.write(root + "/" + folder + "/" + r.pick(kFolders) + "/" + r.pick(kFiles), root + folder + "深处");
  }
  for (const std::string& file : r.some(kFiles, 2 + r.below(3))) {
    entries.push_back(file);
    dir.write(root + "/" + file, root + "/" + file);
  }
  return entries;
}

struct RandomCase {
  std::string description;      // the seed, the mode and the plan, for a failure's message
  std::vector<fs::path> roots;  // every folder the run may touch
  fs::path session_folder;
  Json sources;  // the creation request's sources, or null for a folder in place
  Json diff;     // the model's plan
};

// The plan the model proposes for the items (named by their scanned paths).
Json random_diff(Random& r, const std::vector<std::string>& items, std::ostringstream& said) {
  Json moves = Json::array(), unresolved = Json::array();
  for (const std::string& item : items) {
    switch (r.below(7)) {
      case 0: said << item << " unmentioned; "; break;
      case 1:
        unresolved.push_back(item);
        said << item << " unresolved; ";
        break;
      case 2:
        moves.push_back({{"item_id", item}, {"target_dir", "Review"}});
        said << item << " -> Review; ";
        break;
      case 3: {
        const std::string target = r.pick(kFolders) + "/" + r.pick(kFolders);
        moves.push_back({{"item_id", item}, {"target_dir", target}});
        said << item << " -> " << target << "; ";
        break;
      }
      default: {
        const std::string& target = r.pick(kFolders);
        moves.push_back({{"item_id", item}, {"target_dir", target}});
        said << item << " -> " << target << "; ";
      }
    }
  }
  return {{"directory_renames", Json::array()},
          {"move_updates", moves},
          {"unresolved_adds", unresolved},
          {"unresolved_removals", Json::array()}};
}

RandomCase make_case(TempDir& dir, unsigned seed, bool output_folder) {
  Random r(seed);
  RandomCase c;
  std::ostringstream said;
  said << "seed " << seed << (output_folder ? ", output folder" : ", in place") << ": ";
  const std::string base = (output_folder ? "out" : "in") + std::to_string(seed);
  std::vector<std::string> items;
  if (!output_folder) {
    items = lay_out_tree(r, dir, base);
    c.session_folder = dir / base;
    c.roots = {c.session_folder};
    c.sources = nullptr;
  } else {
    // One or two contents sources; the output folder holds some of the
    // names already, with files of names the plan may take.
    const std::size_t count = 1 + r.below(2);
    c.sources = Json::array();
    c.session_folder = dir / base / "output";
    fs::create_directories(c.session_folder);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string source = "src" + std::to_string(i + 1);
      for (const std::string& entry : lay_out_tree(r, dir, base + "/" + source))
        items.push_back(count == 1 ? entry : source + "/" + entry);
      c.sources.push_back(
          {{"source_type", "directory"}, {"path", (dir / base / source).string()}, {"directory_mode", "contents"}});
      c.roots.push_back(dir / base / source);
    }
    for (const std::string& folder : r.some(kFolders, r.below(3)))
      dir.write(base + "/output/" + folder + "/" + r.pick(kFiles), "已在输出目录中");
    c.roots.push_back(c.session_folder);
  }
  c.diff = random_diff(r, items, said);
  c.description = said.str();
  return c;
}

// A display path of the precheck: relative to the session folder, or absolute.
fs::path on_disk(const RandomCase& c, const std::string& display) {
  return !display.empty() && display[0] == '/' ? fs::path(display) : c.session_folder / display;
}

// What is at `p`: the file's content, or the tree under a folder.
std::map<std::string, std::string> content_at(const fs::path& p) {
  if (!fs::is_directory(fs::symlink_status(p))) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    return {{".", std::string(std::istreambuf_iterator<char>(in), {})}};
  }
  auto tree = tree_of(p);
  tree["."] = "<dir>";
  return tree;
}

struct Outcome {
  bool prechecked = false;  // the precheck allowed the plan, mended or not
  int mended = 0;           // rounds of mending a refused plan in planning
  std::size_t promised = 0;
};

Outcome run_case(ScanProject& p, const RandomCase& c, bool apply_suggestions) {
  Outcome out;
  std::map<fs::path, std::map<std::string, std::string>> original;
  for (const fs::path& root : c.roots) original[root] = tree_of(root);
  p.models.use(Json::array({planner(Json::array({{{"content", "按要求整理。"}, {"diff", c.diff}}})), analyst()}));
  Json body = c.sources.is_null() ? Json{{"target_dir", c.session_folder.string()}}
                                  : Json{{"sources", c.sources}, {"output_dir", c.session_folder.string()}};
  const Reply created = p.post("/api/sessions", body);
  EXPECT_EQ(created.status, 200) << created.text;
  const std::string id = created.body.value("session_id", "");
  EXPECT_EQ(p.post(api(id, "scan")).status, 200);
  const Json planned = p.wait_settled(id);
  const std::string stage = planned.value("stage", "");
  if (stage != "planning" && stage != "ready_for_precheck") {
    ADD_FAILURE() << "after the scan: " << stage << " " << planned["last_error"];
    return out;
  }
  Reply checked = p.post(api(id, "precheck"));
  EXPECT_EQ(checked.status, 200) << checked.text;
  Json summary = checked.body["session_snapshot"]["precheck_summary"];
  // A refused plan is mended in planning as a user would: the items the
  // blocking issues name stay where they are, and the precheck runs again.
  for (int round = 0; round < 3 && checked.body["session_snapshot"]["stage"] != "ready_to_execute"; ++round) {
    std::set<std::string> named;
    for (const Json& issue : summary["issues"])
      if (issue.value("severity", "") == "blocking")
        for (const Json& item : issue["related_item_ids"]) named.insert(item.get<std::string>());
    if (named.empty()) break;
    ++out.mended;
    for (const std::string& item : named) {
      const Reply kept = p.post(api(id, "update-item"), Json{{"item_id", item}, {"target_dir", ""}});
      EXPECT_EQ(kept.status, 200) << kept.text;
    }
    checked = p.post(api(id, "precheck"));
    EXPECT_EQ(checked.status, 200) << checked.text;
    summary = checked.body["session_snapshot"]["precheck_summary"];
  }
  if (apply_suggestions && !summary["target_conflict_suggestions"].empty()) {
    checked = p.post(api(id, "apply-target-conflict-suggestions"));
    EXPECT_EQ(checked.status, 200) << checked.text;
    summary = checked.body["session_snapshot"]["precheck_summary"];
  }
  if (checked.body["session_snapshot"]["stage"] != "ready_to_execute") {
    // Only a plan whose every move is skipped may stay unexecutable.
    EXPECT_TRUE(summary["blocking_errors"].empty()) << "still refused after mending: " << summary["issues"].dump();
    return out;
  }
  out.prechecked = true;

  // The promise: every move of the preview that the precheck does not skip.
  std::set<std::string> skipped;
  for (const Json& skip : summary["item_skips"]) skipped.insert(skip.value("item_id", ""));
  std::vector<std::tuple<fs::path, fs::path, std::map<std::string, std::string>>> promised;
  std::vector<fs::path> moved_sources;
  for (const Json& move : summary["move_preview"]) {
    if (skipped.count(move["item_id"])) continue;
    const fs::path from = on_disk(c, move["source"]), to = on_disk(c, move["target"]);
    if (from == to) continue;
    promised.emplace_back(from, to, content_at(from));
    moved_sources.push_back(from);
  }
  out.promised = promised.size();

  const Reply executed = p.post(api(id, "execute"), Json{{"confirm", true}});
  EXPECT_EQ(executed.status, 200) << executed.text;
  const Json report = executed.body["session_snapshot"]["execution_report"];
  EXPECT_EQ(report["status"], "success") << report.dump();
  for (const auto& [from, to, content] : promised) {
    EXPECT_EQ(content_at(to), content) << from << " was to end at " << to;
    EXPECT_FALSE(fs::exists(fs::symlink_status(from))) << from << " was to leave";
  }
  // Every other file stays where it was.
  for (const auto& [root, tree] : original) {
    for (const auto& [rel, content] : tree) {
      const fs::path path = root / rel;
      const bool moved = std::any_of(moved_sources.begin(), moved_sources.end(), [&](const fs::path& s) {
        const std::string under = path.string(), top = s.string();
        return under == top || under.starts_with(top + "/");
      });
      if (moved || content == "<dir>") continue;
      EXPECT_EQ(content_at(path), (std::map<std::string, std::string>{{".", content}})) << path << " was to stay";
    }
  }

  const Reply preview = p.post(api(id, "rollback"), Json{{"confirm", false}});
  EXPECT_EQ(preview.status, 200) << preview.text;
  EXPECT_EQ(preview.body["rollback_precheck"]["item_skips"], Json::array()) << preview.text;
  const Reply rolled = p.post(api(id, "rollback"), Json{{"confirm", true}});
  EXPECT_EQ(rolled.status, 200) << rolled.text;
  EXPECT_EQ(rolled.body["session_snapshot"]["rollback_report"]["status"], "success");
  for (const auto& [root, tree] : original) EXPECT_EQ(tree_of(root), tree) << root << " is not as it was";
  return out;
}

TEST(RandomPlans, EveryPlanThePrecheckAllowsKeepsItsPromisesAndRollsBack) {
  ScanProject p;
  std::size_t allowed = 0, promised = 0, cases = 0, mended = 0;
  for (const bool output_folder : {false, true}) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      const RandomCase c = make_case(p.dir, seed, output_folder);
      SCOPED_TRACE(c.description);
      const Outcome o = run_case(p, c, seed % 2 == 0);
      ++cases;
      allowed += o.prechecked;
      mended += o.mended > 0;
      promised += o.promised;
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  std::printf(
      "random plans: %zu cases, %zu refused by the precheck and mended in planning, %zu executed, %zu "
      "promised moves checked\n",
      cases, mended, allowed, promised);
  EXPECT_GT(allowed, cases * 3 / 4);
}

}  // namespace
}  // namespace quorvane::testing
