// quorvane_compat_probe --base-url URL --model ID [--api-key KEY] [--timeout S] [--output FILE]
// The key may come from QUORVANE_COMPAT_PROBE_API_KEY instead of --api-key.
#include <iostream>

#include "backend/debug/compat_probe.h"
#include "backend/shared/core/environment.h"

int main(int argc, char** argv) {
  quorvane::ProcessEnvironment env;
  return quorvane::debug::compat_probe_main(argc, argv, env, std::cout, std::cerr);
}
