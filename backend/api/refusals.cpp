/*
 * Finds the first rule that fits an error's kind and code, and gives each kind its default status.
 */
#include "backend/api/refusals.h"

#include <algorithm>

namespace quorvane::api {

Refusals::Refusals(std::vector<RefusalRule> rules, SnapshotSource snapshot)
    : rules_(std::move(rules)), snapshot_(std::move(snapshot)) {}

Refusals Refusals::with(std::vector<RefusalRule> rules) const {
  // The first match wins, so going in front lets a route's rule for one code override a family
  // rule for the whole kind.
  rules.insert(rules.end(), rules_.begin(), rules_.end());
  return Refusals(std::move(rules), snapshot_);
}

const RefusalRule* Refusals::match(const ServiceError& error) const {
  for (const RefusalRule& rule : rules_) {
    if (rule.kind && *rule.kind != error.kind()) continue;
    if (!rule.codes.empty() && std::find(rule.codes.begin(), rule.codes.end(), error.code()) == rule.codes.end())
      continue;
    return &rule;
  }
  return nullptr;
}

int status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput: return 400;
    case ErrorKind::Conflict: return 409;
    case ErrorKind::NotFound: return 404;
    case ErrorKind::LookupFailure: return 502;
    case ErrorKind::DamagedFile: return 500;
  }
  // Reached only by a value outside the enumerators.
  return 500;
}

}  // namespace quorvane::api
