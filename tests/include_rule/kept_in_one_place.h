// Fixture of the include rule (never compiled): the logging library and the
// JSON library's own parse, both used outside the one file that may.
#include <spdlog/spdlog.h>

#include "backend/shared/core/json.h"

inline quorvane::Json read(const char* text) { return quorvane::Json::parse(text); }
