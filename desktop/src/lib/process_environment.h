#pragma once
// The host's Environment: a snapshot of the process environment taken once,
// with later writes kept in an overlay (setenv beside GTK's threads is not
// safe). Children get all() as their environment.
// Thread-safe: all members.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "backend/shared/environment.h"

namespace quorvane::desktop {

class ProcessEnvironment final : public Environment {
 public:
  ProcessEnvironment();  // snapshots `environ`
  explicit ProcessEnvironment(std::map<std::string, std::string> initial);

  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
  void unset(const std::string& name) override;
  std::map<std::string, std::string> all() const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> vars_;
};

// A variable whose value is not valid UTF-8 counts as unset.
std::optional<std::string> get_text_var(const Environment& env, const std::string& name);

}  // namespace quorvane::desktop
