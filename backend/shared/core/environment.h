#pragma once
// The one guarded place for environment variables. Nothing in the service
// calls getenv/setenv directly: setenv while other threads read the
// environment is undefined behaviour in glibc. The process implementation
// snapshots the environment at start and keeps later writes in an overlay,
// so reads and writes are safe from any thread.
// Thread-safe: all members.
#include <map>
#include <mutex>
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

// The process environment: copied once from `environ` at construction (main
// builds exactly one, before any thread starts); set/unset only change the
// guarded copy, never the C library's table. The map constructor gives tests
// and child-process set-ups an environment of their own.
class ProcessEnvironment final : public Environment {
 public:
  ProcessEnvironment();
  explicit ProcessEnvironment(std::map<std::string, std::string> initial);

  std::optional<std::string> get(const std::string& name) const override;
  void set(const std::string& name, const std::string& value) override;
  void unset(const std::string& name) override;
  std::map<std::string, std::string> all() const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> vars_;
};

// For main, before any thread starts (it writes the C library's table):
// with TZ unset, glibc looks at /etc/localtime again on every mktime (libzip
// calls it once per archive entry); naming that file in TZ makes it read the
// zone once. A TZ already set is kept.
void pin_local_time_zone();

}  // namespace quorvane
