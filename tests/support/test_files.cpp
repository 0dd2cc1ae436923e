/*
 * Gives tests real files and folders, shell commands, a look into the trash and a spell without
 * root's rights. The functions stand alone, while the two classes undo in their destructors what
 * their constructors did, so scope decides how long a folder or the lowered rights last. A TempDir
 * made as root belongs to root, so it must outlive an AsNobody made after it for its removal to
 * work.
 */
#include "support/test_files.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the six X, so it needs
  // this writable string.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvel-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can go.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Both is_directory and chmod follow links, so links are left out, or a folder outside this
    // one would be changed. The walk enters a folder on the next increment, after its mode is
    // mended.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void writeFile(const std::string& path, std::string_view contents) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // ASSERT_TRUE leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_TRUE(out.good()) << "could not write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a dangling link exists too.
  return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) { fs::create_directories(path); }

int runCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buffer{};
  std::string text;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
  int status = pclose(pipe);
  if (output) *output = text;
  // A command ended by a signal gives -1, as does a pipe that could not be opened.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the text is closed, a quoted quote added and
    // the text reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string numberText(double value) {
  char text[64];
  // to_chars writes no end mark, so the length comes from result.ptr.
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::optional<std::string> trashedCopyOf(const std::string& originalPath) {
  const fs::path trash = fs::path(g_get_user_data_dir()) / "Trash";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(trash / "info", ec)) {
    std::string info = readFile(entry.path().string());
    auto at = info.find("\nPath=");
    if (at == std::string::npos) continue;
    auto end = info.find('\n', at + 6);
    std::string escaped = info.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
    // The info file holds the path percent-encoded: /a%20b stands for /a b.
    gchar* unescaped = g_uri_unescape_string(escaped.c_str(), nullptr);
    bool same = unescaped && originalPath == unescaped;
    g_free(unescaped);
    if (!same) continue;
    std::string name = entry.path().filename().string();
    // The item bears the info file's name without its ending: song.mp3.trashinfo belongs to
    // files/song.mp3.
    name.resize(name.size() - std::string(".trashinfo").size());
    return (trash / "files" / name).string();
  }
  return std::nullopt;
}

AsNobody::AsNobody() {
  if (geteuid() != 0) return;
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) {
    ADD_FAILURE() << "no user nobody to become";
    return;
  }
  // glibc hands these changes to every thread of the process.
  active_ = setresgid(nobody->pw_gid, nobody->pw_gid, 0) == 0 && setresuid(nobody->pw_uid, nobody->pw_uid, 0) == 0;
  EXPECT_TRUE(active_) << "could not become nobody";
}

AsNobody::~AsNobody() {
  if (!active_) return;
  // The saved ids of 0 allow this return.
  EXPECT_EQ(setresuid(0, 0, 0), 0);
  EXPECT_EQ(setresgid(0, 0, 0), 0);
}

}  // namespace quorvel::testing
