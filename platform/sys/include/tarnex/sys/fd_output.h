#pragma once

#include <array>
#include <streambuf>

namespace tarnex_sys {

// A stream buffer that writes to a file descriptor it does not own, keeping the errno of the
// first failed write so that the failure can be reported with the system's text (stdio's error
// flag keeps no errno). After a failure every later write fails too. With LineFlush::EachLine
// the buffer is written out at every line feed, as a terminal expects.
class FdOutputBuffer final : public std::streambuf {
 public:
  enum class LineFlush { EachLine, WhenFull };

  explicit FdOutputBuffer(int fd, LineFlush line_flush = LineFlush::WhenFull);
  ~FdOutputBuffer() override;
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

  // The errno of the first failed write; 0 while every write succeeded.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  bool write_pending();

  int fd_;
  LineFlush line_flush_;
  int error_ = 0;
  std::array<char, 65536> buffer_{};
};

}  // namespace tarnex_sys
