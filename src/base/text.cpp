// text: printable, folderOf and fileIdentity (see text.h).
#include "text.h"

#include <sys/stat.h>

#include <cstdlib>

std::string printable(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep values from 0x80 up positive, so both table indexes stay within 0 to 15; a
  // newline becomes \x0a.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the cut below would leave an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string fileIdentity(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link and its target share one identity, as do hard links.
  if (::stat(path.c_str(), &st) == 0)
    return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // realpath fails on a missing file, so only the folder is resolved; it allocates the result,
  // which is freed below.
  char* real = ::realpath(folderOf(path).c_str(), nullptr);
  if (real == nullptr) return "name " + path;
  const std::string id = "name " + std::string(real) + "/" + base;
  std::free(real);
  return id;
}
