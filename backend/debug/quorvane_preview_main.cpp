// quorvane_preview [--max-chars N] PATH...   (see backend/debug/preview_tool.h)
#include <iostream>

#include "backend/debug/preview_tool.h"
#include "backend/shared/core/environment.h"

int main(int argc, char** argv) {
  // Comes first, before preview_main reads any file. Its result becomes the exit code of the
  // process.
  quorvane::pin_local_time_zone();
  quorvane::ProcessEnvironment env;
  return quorvane::debug::preview_main(argc, argv, env, std::cout, std::cerr);
}
