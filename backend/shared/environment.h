#pragma once
// The one guarded place for environment variables. Nothing in the service
// calls getenv/setenv directly: setenv while other threads read the
// environment is undefined behaviour in glibc. The process implementation
// snapshots the environment at start and keeps later writes in an overlay,
// so reads and writes are safe from any thread.
// Thread-safe: all members.
#include <map>
#include <optional>
#include <string>

namespace quorvane {

class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  virtual void set(const std::string& name, const std::string& value) = 0;
  virtual void unset(const std::string& name) = 0;
  // Every variable as currently seen (snapshot + overlay), e.g. for children.
  virtual std::map<std::string, std::string> all() const = 0;

  std::string get_or(const std::string& name, const std::string& fallback) const {
    auto v = get(name);
    return v ? *v : fallback;
  }
};

}  // namespace quorvane
