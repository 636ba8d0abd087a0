#pragma once

#include <fstream>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace tarnex_cli::testing {

inline void append_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

class LockedBuffer : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// An output stream that another thread may read while a command writes to it.
class SharedOutput : public std::ostream {
 public:
  SharedOutput() : std::ostream(&buffer_) {}
  std::string text() { return buffer_.text(); }

 private:
  LockedBuffer buffer_;
};

}  // namespace tarnex_cli::testing
