/*
 * Keeps environment variables in a private map, so reads and writes after construction never touch
 * the real environment. The lock covers each call alone; a get followed by a set is not one atomic
 * step.
 */
#include "desktop/src/lib/process_environment.h"

#include <unistd.h>

#include "desktop/src/lib/text.h"

extern char** environ;

namespace quorvane::desktop {

ProcessEnvironment::ProcessEnvironment() {
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Splits at the first '=': "A=b=c" gives the name "A" and the value "b=c". Entries without a
    // name are dropped.
    if (eq == std::string::npos || eq == 0) continue;
    // emplace keeps the first entry when a name occurs twice.
    vars_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

ProcessEnvironment::ProcessEnvironment(std::map<std::string, std::string> initial)
    : vars_(std::move(initial)) {}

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

std::optional<std::string> get_text_var(const Environment& env, const std::string& name) {
  auto v = env.get(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace quorvane::desktop
