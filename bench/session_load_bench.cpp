// The load of one stored session file, step by step: reading the text,
// parsing it into a tree, building the session from the tree, and the
// store's whole load (a fresh store each round, so nothing is cached).
// Run it over a file kept by session_memory_bench --keep (a 10,000-item
// session) or any other stored session. With --dump OUT the loaded
// session's to_dict is written to OUT, to compare two builds' loads byte
// for byte.
// Usage: session_load_bench FILE [--rounds R] [--dump OUT]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/app/sessions/session_store.h"
#include "backend/shared/core/json_parse.h"
#include "bench/support/service_rounds.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

template <typename F>
double seconds(F&& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void line(const char* what, const std::vector<double>& v) {
  const bench::Spread s = bench::spread(v);
  std::printf("%-28s min %6.3f  median %6.3f  max %6.3f s\n", what, s.min, s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [--rounds R] [--dump OUT]\n", argv[0]);
    return 2;
  }
  const fs::path file = fs::absolute(argv[1]);
  int rounds = 5;
  std::string dump;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dump") == 0) dump = argv[i + 1];
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("session_load_bench: %s (%.1f MB), %d rounds; load %.1f %.1f %.1f\n", file.filename().c_str(),
              static_cast<double>(fs::file_size(file)) / 1e6, rounds, load[0], load[1], load[2]);
  RealFileSystem files;
  SystemClock clock;
  const std::string id = file.stem().string();
  const std::string now = "2026-01-01T00:00:00+00:00";
  std::vector<double> read, parse, build, whole;
  for (int r = 0; r < rounds; ++r) {
    std::string text;
    read.push_back(seconds([&] { text = files.read_file(file); }));
    Json tree;
    parse.push_back(seconds([&] { tree = parse_json(text); }));
    text = std::string();
    build.push_back(seconds([&] { (void)OrganizerSession::from_dict(std::move(tree), now); }));
    SessionStore store(file.parent_path(), files, clock);
    std::optional<OrganizerSession> loaded;
    whole.push_back(seconds([&] { loaded = store.load(id); }));
    if (!loaded) {
      std::fprintf(stderr, "no session %s\n", id.c_str());
      return 1;
    }
    if (!dump.empty() && r == 0) std::ofstream(dump, std::ios::binary) << loaded->to_dict().dump();
  }
  line("read", read);
  line("parse", parse);
  line("from_dict", build);
  line("store load (read to session)", whole);
  ::getloadavg(load, 3);
  std::printf("load at the end %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  return 0;
}
