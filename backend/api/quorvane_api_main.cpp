// Entry of the local API service.
#include "backend/api/service.h"
#include "backend/shared/core/environment.h"

int main() {
  quorvane::ProcessEnvironment env;
  return quorvane::api::run_service(env);
}
