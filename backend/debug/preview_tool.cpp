/*
 * Prints the preview of each given path, using the same settings, model clients and readers that
 * an analysis needs. preview_main checks the arguments first, then loads the settings, then wires
 * up the reader, whose parts hold pointers to the locals created before them. The reader returns
 * plain text without an error flag, so preview_is_failure judges success from the wording, and the
 * exit code follows from that.
 */
#include "backend/debug/preview_tool.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <memory>
#include <ostream>
#include <vector>

#include "backend/ai/model_clients.h"
#include "backend/analysis/readers/file_reader.h"
#include "backend/analysis/readers/media_types.h"
#include "backend/analysis/readers/video_probe.h"
#include "backend/analysis/vision/image_describer.h"
#include "backend/shared/config.h"
#include "backend/shared/errors.h"
#include "backend/shared/file_system.h"
#include "backend/shared/settings/config_manager.h"
#include "backend/shared/settings/secret_protector.h"

namespace quorvane::debug {
namespace {

const char* const kUsage = "usage: quorvane_preview [--max-chars N] PATH...\n";

// The whole text must be digits of a number above 0. "12abc" stops early, "+5" and an empty text
// do not parse, "-3" fails the range test, and a number too large for long long sets ec.
std::optional<long long> positive_number(const std::string& text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

bool preview_is_failure(const std::string& preview) {
  // These texts come without the file frame. The literals here and below must match the readers'
  // wording exactly, or a failure would be reported as success.
  if (preview.starts_with("错误：") || preview.starts_with("无法读取文件 ") || preview == analysis::UNDECODABLE_TEXT)
    return true;
  const std::string head = "--- 文件 [";
  const std::string head_end = "] 内容开始 ---\n";
  if (!preview.starts_with(head)) return false;
  std::size_t body = preview.find(head_end);
  if (body == std::string::npos) return false;
  // Reader failures count only directly after the opening frame line, so a document that quotes
  // such a sentence further down is not taken for a failure.
  std::string content = preview.substr(body + head_end.size());
  for (const char* prefix : {"读取 PDF 失败: ", "读取 Word 失败: ", "读取 Excel 失败: ", "读取 CSV 失败: ",
                             "读取 PPT 失败: ", "读取图片元数据失败: ", "读取压缩包失败: "})
    if (content.starts_with(prefix)) return true;
  // Media metadata follows other lines in the content, so its failure is searched for at the start
  // of a later line.
  return content.find("\n音频元数据：读取失败: ") != std::string::npos ||
         content.find("\n视频元数据：读取失败: ") != std::string::npos;
}

int preview_main(int argc, char** argv, Environment& env, std::ostream& out, std::ostream& err) {
  long long max_chars = analysis::DEFAULT_MAX_LEN;
  std::vector<std::string> paths;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Everything after the first "--" is a path, which allows a file named "--help".
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--max-chars" || arg.starts_with("--max-chars="))) {
      // 12 is the length of "--max-chars=". A missing value becomes an empty text, which
      // positive_number refuses, so it ends in the same message as a bad number.
      std::string value = arg == "--max-chars" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(12);
      std::optional<long long> n = positive_number(value);
      if (!n) {
        err << "quorvane_preview: --max-chars needs a whole number above 0, got '" << value << "'\n" << kUsage;
        return 2;
      }
      max_chars = *n;
    } else if (!options_done && (arg == "-h" || arg == "--help")) {
      out << kUsage;
      return 0;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      err << "quorvane_preview: unknown option " << arg << "\n" << kUsage;
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    err << "quorvane_preview: no path given\n" << kUsage;
    return 2;
  }

  RealFileSystem fs;
  ProjectPaths project;
  // Declared outside the try block because the readers below still use them. The protector comes
  // before the settings that refer to it, so it is destroyed after them.
  std::unique_ptr<SecretProtector> protector;
  std::unique_ptr<ConfigManager> settings;
  try {
    std::filesystem::path source_root = resolve_source_root();
    project = ProjectPaths::under(source_root, resolve_project_root(env, source_root));
    // The env file is loaded into env before the key folder and the settings are derived from it;
    // in the other order its values would be missed.
    load_env_file(project.env_path, env, fs);
    protector = std::make_unique<SecretProtector>(SecretProtector::default_key_dir(env));
    settings = std::make_unique<ConfigManager>(project, fs, env, *protector);
  } catch (const ServiceError& e) {
    err << "quorvane_preview: settings could not be loaded: " << e.code() << ": " << e.detail() << "\n";
    return 1;
  } catch (const std::exception& e) {
    err << "quorvane_preview: settings could not be loaded: " << e.what() << "\n";
    return 1;
  }
  Configuration config(env, settings.get());
  // The lambda asks the settings each time it is called, so they must outlive the factory.
  ai::ModelClientFactory clients(
      [&settings](const std::string& family) { return settings->service().get_runtime_family_config(family); }, config,
      env);
  analysis::MediaTypeTable media_types(analysis::SYSTEM_MIME_TYPES_PATH);
  analysis::VideoProbe video(env);
  analysis::VisionDescriberDeps vision;
  vision.clients = &clients;
  vision.env = &env;
  vision.media_types = &media_types;
  vision.fs = &fs;
  vision.backend_runtime_path = project.backend_runtime_path;
  analysis::VisionImageDescriber images(vision);
  analysis::FileReader reader({&media_types, &images, &video});

  bool failed = false;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::string preview = reader.read_local_file(paths[i], max_chars);
    // One failure is remembered for the exit code, but the remaining paths are still read and
    // printed.
    failed = failed || preview_is_failure(preview);
    out << (i ? "\n" : "") << preview << "\n";
  }
  out.flush();
  return failed ? 1 : 0;
}

}  // namespace quorvane::debug
