#include "folder/file_source.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

bool ReadBytes(int fd, std::uint64_t offset, std::size_t length, std::string& bytes) {
  // Not cleared before the read. Not kept from one call to the next either:
  // a helper thread's buffer kept would need a destructor registered, which
  // the C library cannot do without memory, and then aborts.
  const std::unique_ptr<char[]> scratch(new char[length]);
  std::size_t got = 0;
  while (got < length) {
    const std::size_t wanted = length - got;
    const ssize_t n = pread(fd, scratch.get() + got, wanted, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.assign(scratch.get(), got);
  return true;
}

bool FdSource::Read(std::uint64_t offset, std::size_t length, std::string& bytes) const {
  if (offset > m_Size || length > m_Size - offset) return false;
  return ReadBytes(m_Fd, offset, length, bytes) && bytes.size() == length;
}
