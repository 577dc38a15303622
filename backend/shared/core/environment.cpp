/*
 * Keeps a private map of the variables, filled once by a constructor; every later read or write
 * goes through that map under the mutex. Reads return copies, so a caller's result is unaffected
 * by later writes.
 */
#include "backend/shared/core/environment.h"

#include <cstdlib>

extern char** environ;

namespace quorvane {

void pin_local_time_zone() { ::setenv("TZ", ":/etc/localtime", 0); }

// The first "=" splits an entry, so "A=b=c" gives A the value "b=c"; entries without a name are
// skipped. For a repeated name, emplace keeps the first.
ProcessEnvironment::ProcessEnvironment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string item = *entry;
    auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    vars_.emplace(item.substr(0, eq), item.substr(eq + 1));
  }
}

ProcessEnvironment::ProcessEnvironment(std::map<std::string, std::string> initial) : vars_(std::move(initial)) {}

std::optional<std::string> ProcessEnvironment::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void ProcessEnvironment::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  vars_[name] = value;
}

void ProcessEnvironment::unset(const std::string& name) {
  std::lock_guard lock(mutex_);
  vars_.erase(name);
}

std::map<std::string, std::string> ProcessEnvironment::all() const {
  std::lock_guard lock(mutex_);
  return vars_;
}

}  // namespace quorvane
