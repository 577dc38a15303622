#pragma once

// The source tree this build was configured from: a run from the build folder
// and the tests find the tree's files there. Pure; thread-safe.

namespace quorvane {

const char* built_source_dir();

}  // namespace quorvane
