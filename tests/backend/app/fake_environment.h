/*
 * Variables live in a map seeded by the constructor, so the process's own environment plays no
 * part; the methods lock one mutex and hand out copies, which lets threads share an instance.
 */
#pragma once
// An in-memory Environment for tests.
#include <map>
#include <mutex>
#include <string>

#include "backend/shared/environment.h"

namespace quorvane {

class FakeEnvironment final : public Environment {
 public:
  explicit FakeEnvironment(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {}
  // An unset name gives nullopt while a variable set to "" gives an empty string, so the two stay
  // distinguishable.
  std::optional<std::string> get(const std::string& name) const override {
    std::lock_guard lock(m_);
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) override {
    std::lock_guard lock(m_);
    vars_[name] = value;
  }
  void unset(const std::string& name) override {
    std::lock_guard lock(m_);
    vars_.erase(name);
  }
  std::map<std::string, std::string> all() const override {
    std::lock_guard lock(m_);
    return vars_;
  }

 private:
  // Mutable so that the const readers can lock it. It is not recursive: a method holding it must
  // not call another that locks.
  mutable std::mutex m_;
  std::map<std::string, std::string> vars_;
};

}  // namespace quorvane
