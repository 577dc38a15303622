#pragma once
// The home a test program and every program it starts use instead of the
// real one: HOME, the XDG folders and a project root, all inside one fresh
// temporary folder. Every test program's main (test_entry.cpp) makes one
// before the first test, so what a test writes through them (the desktop
// host's browser cache, a settings key, a project's files) lands there;
// ChildProcess hands them to a child whose environment names none.
// Thread-safety: OwnHome is made and ended in main, outside any other thread
// (it writes the process environment); with_own_home only reads it.
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace quorvane::testing {

// The folders are removed with everything in them when it ends.
class OwnHome {
 public:
  // Makes the folders and points this process's environment at them.
  OwnHome();

 private:
  TempDir root_;
};

// `env` with this process's project root where it names none and, where it
// names no HOME, this process's HOME and the XDG folders it does not name.
// A child given a HOME of its own finds its XDG folders there.
std::map<std::string, std::string> with_own_home(std::map<std::string, std::string> env);

}  // namespace quorvane::testing
