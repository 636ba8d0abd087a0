#include "tarnex/sys/fd_output.h"

#include <cstring>
#include <string_view>

#include "tarnex/sys/files.h"

namespace tarnex_sys {

FdOutputBuffer::FdOutputBuffer(int fd, LineFlush line_flush) : fd_(fd), line_flush_(line_flush) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdOutputBuffer::~FdOutputBuffer() { write_pending(); }

bool FdOutputBuffer::write_pending() {
  const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  if (error_ != 0 || pending.empty()) return error_ == 0;
  auto written = write_all(fd_, pending, {});
  if (!written) error_ = written.error().errnum();
  return error_ == 0;
}

FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type ch) {
  if (!write_pending()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  if (line_flush_ == LineFlush::EachLine && traits_type::to_char_type(ch) == '\n' && !write_pending()) {
    return traits_type::eof();
  }
  return ch;
}

std::streamsize FdOutputBuffer::xsputn(const char* data, std::streamsize size) {
  std::streamsize done = 0;
  while (done < size) {
    if (pptr() == epptr() && !write_pending()) return done;
    const auto room = static_cast<std::streamsize>(epptr() - pptr());
    const std::streamsize chunk = room < size - done ? room : size - done;
    std::memcpy(pptr(), data + done, static_cast<std::size_t>(chunk));
    pbump(static_cast<int>(chunk));
    done += chunk;
  }
  if (line_flush_ == LineFlush::EachLine && std::memchr(data, '\n', static_cast<std::size_t>(size)) != nullptr &&
      !write_pending()) {
    return 0;
  }
  return done;
}

int FdOutputBuffer::sync() { return write_pending() ? 0 : -1; }

}  // namespace tarnex_sys
