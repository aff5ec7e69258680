#include "sim/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sim {

std::string SizeText(size_t Bytes) {
  if (Bytes != 0 && Bytes % (size_t{1} << 20) == 0) return std::to_string(Bytes >> 20) + " MiB";
  if (Bytes != 0 && Bytes % 1024 == 0) return std::to_string(Bytes >> 10) + " KiB";
  return std::to_string(Bytes) + " bytes";
}

InputFile ReadInputFile(const std::string& Path, size_t Limit, bool Prefix) {
  InputFile File;
  int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) {
    File.Problem = errno == ENOENT || errno == ENOTDIR ? "does not exist"
                   : errno == EACCES || errno == EPERM ? "is not readable"
                   : errno == EISDIR                   ? "is a directory"
                                                       : "cannot be opened";
    return File;
  }
  struct stat Status {};
  if (::fstat(Fd, &Status) == 0 && S_ISDIR(Status.st_mode)) {
    ::close(Fd);
    File.Problem = "is a directory";
    return File;
  }
  char Chunk[1 << 16];
  // One byte past the limit tells a file that holds more from one that ends
  // there. A prefix needs no such byte, and /dev/mem refuses to read past
  // the first MiB where the kernel restricts it.
  size_t Most = Prefix ? Limit : Limit + 1;
  while (File.Bytes.size() < Most) {
    size_t Want = std::min(sizeof Chunk, Most - File.Bytes.size());
    ssize_t Got = ::read(Fd, Chunk, Want);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) {
      File.Problem = "cannot be read";
      break;
    }
    if (Got == 0) break;
    File.Bytes.append(Chunk, static_cast<size_t>(Got));
  }
  ::close(Fd);
  if (File.Problem.empty() && File.Bytes.size() > Limit) {
    if (Prefix) {
      File.Bytes.resize(Limit);
    } else {
      File.Problem = "holds more than " + SizeText(Limit);
      File.TooLarge = true;
    }
  }
  if (!File.Problem.empty()) File.Bytes.clear();
  return File;
}

}  // namespace sim
