#pragma once
// quorvane_preview [--max-chars N] PATH...
// A developer's diagnostic (never started by the service): prints, for each
// path, the preview text exactly as the analysis would hand it to the model
// (read_local_file with the default length unless --max-chars), previews
// separated by a blank line. Settings come from QUORVANE_PROJECT_ROOT as in
// the service (config.json, .env), so an image is described by the
// configured vision model, or carries the "disabled" state when image
// analysis is off. There is no HTTP image fallback here (nothing serves the
// image registry).
// Exit: 0 every path read; 1 some preview is a failure text (printed like
// the others); 2 bad arguments (usage on stderr).
// Thread-safe: one call per process.
#include <iosfwd>
#include <string>

namespace quorvane {
class Environment;
}

namespace quorvane::debug {

// Whether a preview reports that its file could not be read (an unframed
// failure text, or a reader's failure inside the frame).
bool preview_is_failure(const std::string& preview);

int preview_main(int argc, char** argv, Environment& env, std::ostream& out, std::ostream& err);

}  // namespace quorvane::debug
