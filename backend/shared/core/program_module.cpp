/*
 * Walks a list of candidate paths in order and settles on the first one that exists: from there
 * the call returns either a table or a problem, so a file that fails to load or to match is not
 * followed by the next path. Paths that are missing are only gathered, for the final problem text.
 */
#include "backend/shared/core/program_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace quorvane {

namespace fs = std::filesystem;

OpenedProgramModule open_program_module(const ProgramModuleName& name, int version, std::size_t table_size) {
  const std::string& what = name.what;
  const char* file_name = name.file_name;
  const char* built_path = name.built_path;
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) candidates.push_back(exe.parent_path() / file_name);
  const fs::path built = built_path ? built_path : "";
  // A build path equal to the one beside the program is left out, so it is not looked up or named
  // twice.
  if (!built.empty() && (candidates.empty() || built != candidates.front())) candidates.push_back(built);

  OpenedProgramModule opened;
  std::string tried;
  for (const fs::path& path : candidates) {
    std::error_code e;
    if (!fs::exists(path, e)) {
      tried += (tried.empty() ? "" : ", ") + path.string();
      continue;
    }
    // RTLD_NOW resolves the module's functions here, so a missing symbol becomes a problem now and
    // not a crash at some later call. The handle is not closed, as the returned table may lie in
    // the module's own memory.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      opened.problem = what + " " + path.string() + " could not be loaded: " + (why ? why : "unknown error");
      return opened;
    }
    using Entry = const void* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, name.entry_symbol));
    const auto* head = static_cast<const ProgramModuleHead*>(entry ? entry() : nullptr);
    // Both leading fields must match before the pointer is handed out, because callers cast it to
    // their own table type.
    if (head && head->version == version && head->size == table_size)
      opened.table = head;
    else
      opened.problem = what + " " + path.string() + " belongs to another build";
    return opened;
  }
  opened.problem = what + " " + std::string(file_name) + " was not found (looked for " + tried + ")";
  return opened;
}

}  // namespace quorvane
