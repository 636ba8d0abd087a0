#pragma once

// Scratch space for tests: a temporary directory per test, whole-file reads and writes, and fake
// programs put first on PATH so that tests never run the machine's own tools.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarnex_testing {

// A fresh directory under the system temp dir, removed with everything in it. When it cannot be
// made the test fails; the path then names a directory that does not exist, never the root.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvath-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << pattern << ": " << std::strerror(errno);
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A name inside the directory as plain text, for tests that put paths into commands and
  // expected output. The name is appended as given: a leading '/' does not replace the directory.
  std::string operator/(const std::string& name) const { return path_.string() + "/" + name; }

 private:
  std::filesystem::path path_;
};

// The names of the entries in `dir`, sorted: what a command left behind in a folder.
inline std::vector<std::string> sorted_file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Replaces the file's content, making the directories above it first.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) ADD_FAILURE() << "cannot make " << parent << ": " << error.message();
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The whole content, or "" when the file cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An executable shell script with the given body.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Whether the programs already on PATH stay reachable behind the fake ones.
enum class OtherPrograms { Kept, Hidden };

// Puts a directory of fake programs first on PATH for the life of the guard.
class PathGuard {
 public:
  explicit PathGuard(const std::filesystem::path& directory, OtherPrograms others = OtherPrograms::Kept) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    const std::string value =
        others == OtherPrograms::Kept ? directory.string() + ":" + old_.value_or("") : directory.string();
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace tarnex_testing
