// Child processes of the test binary. The loader's search is process-wide one-time state, so every
// search situation (no driver, a driver only under its 13th name, a library lacking an entry, the
// real vendor libraries) runs in a fresh child with its own LD_LIBRARY_PATH.
#pragma once

#include <string>
#include <vector>

namespace vorlin::testing {

struct ChildResult {
  int exit_status = -1;            // exit status, or -1 when the child did not exit normally
  std::vector<std::string> lines;  // standard output and standard error, by line
  std::string output;              // the same, as one text (for failure messages)
};

// Runs this test binary as a child that performs `actions` in order (see child.cpp), with
// LD_LIBRARY_PATH set to `library_path`.
ChildResult run_child(const std::vector<std::string>& actions, const std::string& library_path);

// The lines of a child's output that start with `tag` followed by a space, without the tag.
std::vector<std::string> tagged(const ChildResult& result, const std::string& tag);

// Entry of the child mode: returns the exit status if argv asks for it, or -1.
int child_main(int argc, char** argv);

// A fresh directory under the system's temporary directory, removed with its contents on scope
// exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vorlin::testing
