/*
 * Turns the page's JSON config, and for a removal an image path, into a finished background
 * removal. Both commands parse the config and meet in dispatch_removal_api, which checks the
 * method and model id, settles which token to use and hands the image to RemovalJob. For a
 * removal, read_upload first checks that the file lies in the workbench folder and caps its size.
 * Failures leave as exceptions.
 */
#include "desktop/src/bg_removal/bg_removal_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "backend/shared/core/text.h"
#include "desktop/src/bg_removal/request_building.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/image_tools/image_tools.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so /out/icon_workbench2/a.png is not inside /out/icon_workbench
// although the text begins alike. Both paths must already be resolved, since ".." would be
// compared as an ordinary name.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Members are built in declaration order and handed on: decoder_ to images_, then images_ and
// app_domain_ to job_. job_ gets the member because the parameter has been moved from by then.
BackgroundRemovalCommands::BackgroundRemovalCommands(const HttpClient& http, const RemovalHostContext& host,
                                                     std::string app_domain)
    : http_(http),
      host_(host),
      app_domain_(std::move(app_domain)),
      images_(http, decoder_),
      job_(http, images_, app_domain_) {}

std::string BackgroundRemovalCommands::dispatch_removal_api(const BackgroundRemovalConfig& config,
                                                            std::string_view image) const {
  std::string api_type = trim_white_space(config.api_type);
  if (api_type != "gradio_space") throw CommandFailure("不支持的抠图 API 类型: " + api_type);
  // A bad id is refused before the service is asked for the token.
  space_base_url(config.model_id, app_domain_);
  if (config.token_given) return job_.run(config, image);
  auto service = host_.local_service();
  if (!service) throw CommandFailure("读取抠图设置失败: 本地服务尚未就绪");
  BackgroundRemovalConfig with_token = config;
  with_token.api_token = read_stored_token(http_, *service);
  return job_.run(with_token, image);
}

Json BackgroundRemovalCommands::test_bg_removal_connection(const Json& config) const {
  std::string result = dispatch_removal_api(read_removal_config(config), decoder_.make_test_png());
  // The job yields only non-empty images; kept here so the test can never pass on nothing.
  if (result.empty()) throw CommandFailure("任务已完成但未在响应中找到图像数据");
  return Json{{"status", "ok"}, {"message", kConnectionTestPassed}};
}

std::string BackgroundRemovalCommands::read_upload(const std::string& image_path) const {
  std::error_code ec;
  fs::file_status status = fs::status(image_path, ec);
  if (ec || !fs::exists(status)) throw CommandFailure("原始图像不存在: " + image_path);
  auto root = host_.project_root();
  fs::path real = fs::canonical(image_path, ec);
  fs::path allowed = root ? fs::weakly_canonical(*root / "output" / "icon_workbench", ec) : fs::path();
  // canonical yields an empty path on failure, and the second call overwrites ec, so failure is
  // judged by the empty paths.
  if (!root || real.empty() || allowed.empty() || !inside(real, allowed))
    throw CommandFailure("原始图像不在图标工作台的目录中: " + image_path);

  auto too_large = [&] {
    return CommandFailure("原始图像超过 " + std::to_string(kUploadLimit / (1024 * 1024)) + " MiB 上限: " + image_path);
  };
  Fd file{::open(real.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw CommandFailure("读取原始图像失败: " + os_error_text(errno));
  struct stat info {};
  // Refuses a big regular file before reading it; a failed fstat is no error, as the loop below
  // counts the bytes anyway.
  if (::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > kUploadLimit)
    throw too_large();
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(file.fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw CommandFailure("读取原始图像失败: " + os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    // Exactly 20971520 bytes still pass; checking per chunk keeps the buffer at most 65536 bytes
    // over the limit.
    if (bytes.size() > kUploadLimit) throw too_large();
  }
  return bytes;
}

std::string BackgroundRemovalCommands::remove_background_for_image(const std::string& image_path,
                                                                   const Json& config) const {
  BackgroundRemovalConfig settings = read_removal_config(config);
  // Read after the config is parsed, so a malformed config fails before the file is touched.
  std::string image = read_upload(image_path);
  return "data:image/png;base64," + data_url_base64(dispatch_removal_api(settings, image));
}

}  // namespace quorvane::desktop
