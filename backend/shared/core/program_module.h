#pragma once
// Opens a module of this build (a MODULE library built beside the program)
// and calls its one exported entry, which returns the module's table: looked
// for beside the running program, then at the path the build put it. Every
// table starts with its version and size (ProgramModuleHead); a module whose
// table differs from the caller's belongs to another build and counts as
// missing.
// Modules keep libraries that few requests need out of every start.
// Thread-safe: yes (callers open each module once and keep the answer,
// kept_program_module does both).
#include <cstddef>
#include <mutex>
#include <string>

namespace quorvane {

struct ProgramModuleHead {
  int version;
  std::size_t size;
};

struct OpenedProgramModule {
  // What the entry returned; null when the module was not opened.
  const void* table = nullptr;
  std::string problem;
};

struct ProgramModuleName {
  std::string what;  // names the module in `problem` ("the readers module")
  const char* file_name;
  const char* built_path;
  const char* entry_symbol;
};

OpenedProgramModule open_program_module(const ProgramModuleName& name, int version, std::size_t table_size);

// The table of type T (which starts with a ProgramModuleHead) or null.
template <class T>
const T* open_program_module_table(const ProgramModuleName& name, int version, std::string& problem) {
  OpenedProgramModule opened = open_program_module(name, version, sizeof(T));
  problem = std::move(opened.problem);
  return static_cast<const T*>(opened.table);
}

template <class T>
struct KeptProgramModule {
  const T* table = nullptr;  // null when the module was not opened
  std::string problem;       // then why
};

// The module of table T, opened by the first call in the process; every
// call gets that answer (one module per table type).
template <class T>
const KeptProgramModule<T>& kept_program_module(const ProgramModuleName& name, int version) {
  static std::once_flag once;
  static KeptProgramModule<T> kept;
  std::call_once(once, [&] { kept.table = open_program_module_table<T>(name, version, kept.problem); });
  return kept;
}

}  // namespace quorvane
