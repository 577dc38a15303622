// Preview throughput over a generated tree of small files of mixed kinds,
// beside `find -printf '%s %p\n'` over the same tree in the same run: the
// two take turns for a number of rounds (find, then one preview of every
// file in tree order), and min / median / max of both rates and of their
// ratio per round are printed (goal: at least 0.4). Then one pass per kind,
// the batched read the analysis uses (four threads per batch of 100, the
// same threads for every batch, as one scan keeps them), and
// the preview time of a 2 GB sparse file.
// Run: build/bench/preview_bench [--files N] [--rounds R] [--dir PATH]
// (default 100000 files and 5 rounds in a fresh folder under /tmp, removed
// afterwards unless --dir).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "backend/analysis/readers/file_reader.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/readers/preview_pool.h"
#include "backend/analysis/readers/video_probe.h"
#include "backend/analysis/vision/image_description.h"
#include "backend/shared/core/base64.h"
#include "backend/shared/core/environment.h"
#include "tests/support/sample_files.h"

// Declared at global scope on purpose: inside the unnamed namespace below, the same declaration
// would name a different variable from the C library's.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvane;
using namespace quorvane::analysis;

// Image analysis is off in this run, as on a machine without a vision model.
class DisabledImages final : public ImageDescriber {
 public:
  // Gives the same fixed answer for every path and never opens the image, so the .png figures
  // contain no model call.
  ImageDescriptionResult describe_image(const fs::path&) const override {
    return {"disabled", "", "vision_disabled", "未启用图片分析配置。"};
  }
};

// The group only sums up results for printing. The extension is the key that joins a kind to its
// sample bytes and to its list of generated files.
struct Kind {
  const char* group;  // "metadata", "text", "document", "media"
  const char* extension;
};

// The position in this list decides which files get which kind: file i takes entry i modulo the
// list's length, and main repeats that sum to find the file again. Extensions have to be unique,
// since two entries sharing one would mix their files in a single list, and each needs an entry in
// sample_bytes.
const std::vector<Kind> kKinds = {
    {"metadata", ".bin"},  {"metadata", ".exe"}, {"metadata", ".iso"}, {"metadata", ".7z"}, {"metadata", ".rar"},
    {"metadata", ".ppt"},  {"metadata", ".dll"}, {"metadata", ".jar"}, {"text", ".txt"},    {"text", ".md"},
    {"text", ".log"},      {"text", ".json"},    {"text", ".py"},      {"text", ".csv"},    {"document", ".zip"},
    {"document", ".docx"}, {"document", ".pdf"}, {"media", ".png"},    {"media", ".wav"},   {"media", ".mp4"},
};

// The archive is written to disk and read back because the helper produces a file; the scratch
// path's folder has to exist already.
std::string zip_bytes(const quorvane::testing::ZipEntries& entries, const fs::path& scratch) {
  quorvane::testing::write_zip_file(scratch, entries);
  std::ifstream in(scratch, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One small content per extension, built once and then written unchanged to every file of that
// kind. The two archives leave their working files in the scratch folder, which lies beside the
// measured tree and not in it.
std::map<std::string, std::string> sample_bytes(const fs::path& scratch) {
  const std::string word =
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>季度报告</w:t></w:r></w:p></w:body></w:document>";
  return {
      {".bin", std::string(512, '\x7f')},
      {".exe", "MZ" + std::string(300, '\0')},
      {".iso", std::string(2048, '\0')},
      {".7z", "7z\xBC\xAF\x27\x1C" + std::string(100, 'x')},
      {".rar", "Rar!\x1a\x07\x00"},
      {".ppt", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"},
      {".dll", "MZ" + std::string(200, '\x01')},
      {".jar", "PK\x03\x04"},
      {".txt", "会议纪要：下周一上午十点讨论预算调整，请各部门准备材料。\n"},
      {".md", "# 项目说明\n\n本目录存放设计稿与需求文档。\n"},
      {".log", "2024-05-01 10:00:00 INFO started\n2024-05-01 10:00:01 INFO ready\n"},
      {".json", "{\"name\": \"quorvane\", \"items\": [1, 2, 3]}\n"},
      {".py", "def main():\n    print('hello')\n"},
      {".csv", "名称,金额\n房租,3500\n水费,120\n"},
      {".zip", zip_bytes({{"a.txt", "a"}, {"b/c.txt", "c"}}, scratch / "sample.zip")},
      {".docx", zip_bytes({{"word/document.xml", word}}, scratch / "sample.docx")},
      {".pdf", quorvane::testing::pdf_with_text("Quarterly report")},
      {".png", base64_decode(
                   "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")},
      {".wav", quorvane::testing::wav_silence(0.1)},
      {".mp4", std::string(64, '\0')},
  };
}

// file paths by kind extension
std::map<std::string, std::vector<std::string>> generate_tree(const fs::path& root, int files) {
  // Needed before the samples are made, as the zip samples are written into this folder.
  fs::create_directories(root / "scratch");
  auto samples = sample_bytes(root / "scratch");
  std::map<std::string, std::vector<std::string>> by_kind;
  for (int i = 0; i < files; ++i) {
    // With 20 kinds, file 2345 takes entry 5 and becomes tree/d2/file2345.ppt.
    const Kind& kind = kKinds[static_cast<std::size_t>(i) % kKinds.size()];
    fs::path dir = root / "tree" / ("d" + std::to_string(i / 1000));
    // Each folder holds up to 1000 files and is created just before its first one, so the loop has
    // to run in ascending order.
    if (i % 1000 == 0) fs::create_directories(dir);
    fs::path p = dir / ("file" + std::to_string(i) + kind.extension);
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // An extension without a sample would get an empty string here and so an empty file, with no
    // error.
    const std::string& bytes = samples[kind.extension];
    // A short write counts as a failure too, so no truncated sample slips into the measurement.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::perror(p.c_str());
      std::exit(1);
    }
    ::close(fd);
    // Appending in ascending order means entry n of a kind's list is the n-th file of that kind;
    // main relies on this to rebuild the tree order.
    by_kind[kind.extension].push_back(p.string());
  }
  return by_kind;
}

// Returns the wall time in seconds of one full run of find, from before the process is started
// until it has ended, so process start-up is included.
double run_find(const fs::path& tree) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Redirects descriptor 1 in the child only: find still formats its lines, while the bench's own
  // output is untouched.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A named copy, because the argument array needs a writable pointer that stays valid until the
  // process has been started.
  std::string dir = tree.string();
  std::vector<char*> argv = {const_cast<char*>("find"),
                             dir.data(),
                             const_cast<char*>("-type"),
                             const_cast<char*>("f"),
                             const_cast<char*>("-printf"),
                             const_cast<char*>("%s %p\n"),
                             nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("find");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  pin_local_time_zone();  // as the service does
  int files = 100000;
  int rounds = 5;
  fs::path root;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option counts only if a value follows it. One given last without a value falls through to
    // the usage message and exit code 2.
    if (a == "--files" && i + 1 < argc)
      files = std::stoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::stoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc)
      root = argv[++i], keep = true;
    else {
      std::fprintf(stderr, "usage: preview_bench [--files N] [--rounds R] [--dir PATH]\n");
      return 2;
    }
  }
  if (root.empty()) {
    // mkdtemp replaces the trailing X characters in this very string, so afterwards it holds the
    // name of the folder created.
    std::string tmpl = (fs::temp_directory_path() / "quorvane-preview-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  }
  std::printf("generating %d files under %s\n", files, root.c_str());
  auto by_kind = generate_tree(root, files);

  // PATH names a folder the bench never creates, so a program looked up through this environment
  // is not found there, whatever the machine has installed.
  ProcessEnvironment env(std::map<std::string, std::string>{{"PATH", (root / "no-ffprobe").string()}});
  MediaTypeTable media_types(SYSTEM_MIME_TYPES_PATH);
  DisabledImages images;
  VideoProbe video(env);
  // The reader is handed the addresses of the three objects above, which therefore have to stay
  // alive as long as it is used.
  FileReader reader({&media_types, &images, &video});

  // Tree order: the files as the generator made them, kinds interleaved.
  std::vector<std::string> in_order;
  // Undoes the grouping by kind: file 45 is kind 45 % 20 = 5 and entry 45 / 20 = 2 of its list,
  // which holds files 5, 25 and 45.
  for (int i = 0; i < files; ++i) {
    const Kind& kind = kKinds[static_cast<std::size_t>(i) % kKinds.size()];
    in_order.push_back(by_kind[kind.extension][static_cast<std::size_t>(i) / kKinds.size()]);
  }
  run_find(root / "tree");  // warm the caches for both sides
  for (const auto& p : in_order) reader.read_local_file(p);
  std::vector<double> find_rates, our_rates, ratios;
  for (int r = 0; r < rounds; ++r) {
    // Find and the previews run back to back in each round, so a slow spell of the machine tends
    // to weigh on both sides of that round's ratio.
    const double find_rate = files / run_find(root / "tree");
    auto start = Clock::now();
    // Adding up the preview sizes makes use of every result and lets a run without any output be
    // noticed.
    std::size_t bytes = 0;
    for (const auto& p : in_order) bytes += reader.read_local_file(p).size();
    const double our_rate = files / std::chrono::duration<double>(Clock::now() - start).count();
    if (bytes == 0) std::printf("  (no output?)\n");
    find_rates.push_back(find_rate);
    our_rates.push_back(our_rate);
    // Taken per round, so the median printed for the ratio need not equal the ratio of the two
    // median rates.
    ratios.push_back(our_rate / find_rate);
  }
  // Takes a copy, so sorting leaves the caller's round order alone. With 5 rounds the median is
  // element 2; with 4 it is the mean of elements 1 and 2. The list may not be empty.
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return std::array<double, 3>{v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
  };
  std::printf("\n%d files of mixed kinds, %d rounds in turn                 min     median        max\n", files,
              rounds);
  const auto f = spread(find_rates), o = spread(our_rates), q = spread(ratios);
  std::printf("find -printf '%%s %%p\\n' (files/s)                     %10.0f %10.0f %10.0f\n", f[0], f[1], f[2]);
  std::printf("previews, one file after another (files/s)           %10.0f %10.0f %10.0f\n", o[0], o[1], o[2]);
  std::printf("ratio previews / find, per round (goal >= 0.4)        %10.2f %10.2f %10.2f\n\n", q[0], q[1], q[2]);
  // The median find rate is the yardstick for all later "x find" figures, which come from single
  // passes with no find run of their own beside them.
  const double find_rate = f[1];

  std::map<std::string, std::pair<std::size_t, double>> groups;  // files, seconds
  std::printf("%-10s %-6s %8s %10s %12s\n", "group", "kind", "files", "seconds", "files/s");
  for (const Kind& kind : kKinds) {
    // With fewer than 20 files some kinds have none; the lookup then yields an empty list, and the
    // row shows zero files followed by the "no output" note.
    const auto& paths = by_kind[kind.extension];
    std::size_t bytes = 0;
    auto start = Clock::now();
    for (const auto& p : paths) bytes += reader.read_local_file(p).size();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A group's first use starts from zero files and zero seconds, as the map creates the pair
    // zeroed.
    groups[kind.group].first += paths.size();
    groups[kind.group].second += seconds;
    std::printf("%-10s %-6s %8zu %10.3f %12.0f\n", kind.group, kind.extension, paths.size(), seconds,
                paths.size() / std::max(seconds, 1e-9));
    if (bytes == 0) std::printf("  (no output?)\n");
  }
  std::printf("\n");
  // The rate is total files over total seconds, so slow kinds weigh more: 5000 files in 1 s and
  // 5000 in 0.25 s give 8000 files/s, not the mean of the two rates.
  for (const auto& [group, fs_] : groups)
    std::printf("%-10s %8zu files %8.3f s %10.0f files/s  %.2f x find\n", group.c_str(), fs_.first, fs_.second,
                fs_.first / fs_.second, (fs_.first / fs_.second) / find_rate);

  // Four preview threads per batch of 100, as the analysis reads them: one
  // pool for the whole pass, as one scan's reader of batches keeps it.
  PreviewPool pool;
  std::vector<std::string> all;
  // Joined kind by kind in the map's extension order, not in tree order, so batches are mostly of
  // one kind: with 100,000 files each kind fills 50 whole batches.
  for (const auto& [ext, paths] : by_kind) all.insert(all.end(), paths.begin(), paths.end());
  auto start = Clock::now();
  // The last batch takes what is left: 250 files give batches of 100, 100 and 50. Copying the
  // paths into each batch falls within the measured time.
  for (std::size_t i = 0; i < all.size(); i += 100) {
    std::vector<std::string> batch(all.begin() + static_cast<long>(i),
                                   all.begin() + static_cast<long>(std::min(all.size(), i + 100)));
    reader.read_local_files_batch(batch, DEFAULT_MAX_LEN, std::nullopt, &pool);
  }
  double batch_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("all kinds, batches of 100: %zu files in %.3f s = %.0f files/s (%.2f x find)\n", all.size(),
              batch_seconds, all.size() / batch_seconds, all.size() / batch_seconds / find_rate);

  // Placed beside the tree and created after the last find run, so it affects none of the rates
  // above.
  fs::path sparse = root / "disk.img";
  int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
  // Extending the file sets its length without writing data. The LL suffix matters: 2147483648 is
  // one more than a 32-bit int can hold.
  if (fd < 0 || ::ftruncate(fd, 2LL * 1024 * 1024 * 1024) != 0) return 1;
  ::close(fd);
  double best_ms = 1e9;
  // The smallest of five times is kept, so a slower first access does not decide the result.
  for (int r = 0; r < 5; ++r) {
    auto t = Clock::now();
    reader.read_local_file(sparse.string());
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::printf("2 GB sparse file: %.3f ms per preview (best of 5)\n", best_ms);

  // With --dir everything stays in place, including the scratch folder and the sparse file.
  if (!keep) fs::remove_all(root);
  return 0;
}
