// Small helpers for tests that work on real files in temporary folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

// A fresh folder under $TMPDIR, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Writes a file (creating its folders); fails the test on error.
void writeFile(const std::string& path, std::string_view contents);
// The whole file, or "" when it cannot be read.
std::string readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirs(const std::string& path);

// Runs a shell command; returns its exit status and, when output is given, what it printed.
int runCommand(const std::string& command, std::string* output = nullptr);

// Quotes a text for the shell.
std::string shellQuote(std::string_view text);

// A number as command lines read it: with a decimal point, whatever the locale.
std::string numberText(double value);

// Where the freedesktop Trash keeps the item that was at originalPath, when it holds one.
std::optional<std::string> trashedCopyOf(const std::string& originalPath);

// Root reads every folder. For the life of this object the whole process, every thread, runs as
// the user nobody, with root kept as the saved user so that it can come back; a test not run as
// root is left as it is.
class AsNobody {
 public:
  AsNobody();
  ~AsNobody();
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  bool active_ = false;
};

}  // namespace quorvel::testing
