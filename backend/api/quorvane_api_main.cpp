// Entry of the local API service.
#include "backend/api/service.h"
#include "backend/shared/core/environment.h"

#include <cstdio>
#include <stdexcept>

int main(int argc, char** argv) {
  quorvane::api::ServiceOptions options;
  try {
    options = quorvane::api::parse_service_arguments(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "quorvane_api: %s\n", e.what());
    return 2;
  }
  quorvane::ProcessEnvironment env;
  return quorvane::api::run_service(env, options);
}
