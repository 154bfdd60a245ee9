// runLimits: memory and disk space checked before the work that needs them.
#include "runLimits.h"

#include <unistd.h>


#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "text.h"

namespace {

// Peak resident memory grows linearly with the recording, measured on noisy
// speech mixtures of 3 to 180 s: about 13.3 MB per second of audio at 20 kHz
// (12.1 MB of it the probability table, in double) on top of 100 to 140 MB
// (2 to 15 threads) for the stretch of responses and autocorrelations being
// worked on. The estimate rounds both up and adds a quarter.
const double peakBytesPerSample = 14e6 / 20000.0;
const double fixedBytes = 128e6;
const double margin = 1.25;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

// The number after "key" at the start of a line of text (e.g. "MemAvailable:"
// in kB, or "total_inactive_file " in bytes); false when absent.
bool fieldOf(const std::string& text, const std::string& key, std::uint64_t* value) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream rest(line.substr(key.size()));
    unsigned long long v;
    if (rest >> v) {
      *value = v;
      return true;
    }
  }
  return false;
}

bool numberIn(const std::string& text, std::uint64_t* value) {
  std::istringstream in(text);
  unsigned long long v;
  if (!(in >> v)) return false;
  *value = v;
  return true;
}

std::uint64_t roomBelow(std::uint64_t limit, std::uint64_t used) {
  return limit > used ? limit - used : 0;
}

// The smallest room of the memory control group at path and of each of its
// ancestors up to mount, the cgroup v2 or v1 way.
std::uint64_t cgroupRoom(const std::string& mount, std::string path, bool v2) {
  std::uint64_t room = UINT64_MAX;
  for (;;) {
    const std::string dir = mount + path;
    std::uint64_t limit, usage, inactive = 0;
    const std::string stat = readText(dir + "/memory.stat");
    bool ok;
    if (v2) {
      const std::string max = readText(dir + "/memory.max");
      ok = numberIn(max, &limit) && numberIn(readText(dir + "/memory.current"), &usage);
      fieldOf(stat, "inactive_file ", &inactive);
    } else {
      ok = numberIn(readText(dir + "/memory.limit_in_bytes"), &limit) &&
           numberIn(readText(dir + "/memory.usage_in_bytes"), &usage);
      fieldOf(stat, "total_inactive_file ", &inactive);
    }
    // An unlimited v1 group reports a limit near 2^63.
    if (ok && limit < (UINT64_MAX >> 2))
      room = std::min(room, roomBelow(limit, usage > inactive ? usage - inactive : 0));
    if (path.empty() || path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
  }
  return room;
}

}  // namespace

std::uint64_t estimatedPeakBytes(std::int64_t numSample) {
  const double n = numSample > 0 ? static_cast<double>(numSample) : 0.0;
  return static_cast<std::uint64_t>(margin * (fixedBytes + peakBytesPerSample * n));
}

std::uint64_t memoryRoom::smallest() const { return std::min({machine, cgroup, address}); }

memoryRoom readMemoryRoom(const std::string& root) {
  memoryRoom room;
  std::uint64_t kB;
  if (fieldOf(readText(root + "/proc/meminfo"), "MemAvailable:", &kB)) room.machine = kB * 1024;

  // "0::/path" names the unified (v2) group, "N:...memory...:/path" the v1
  // memory group.
  std::istringstream groups(readText(root + "/proc/self/cgroup"));
  std::string line;
  while (std::getline(groups, line)) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    std::uint64_t r = UINT64_MAX;
    if (controllers.empty() && line.compare(0, a, "0") == 0)
      r = cgroupRoom(root + "/sys/fs/cgroup", path, true);
    else if (("," + controllers + ",").find(",memory,") != std::string::npos)
      r = cgroupRoom(root + "/sys/fs/cgroup/memory", path, false);
    room.cgroup = std::min(room.cgroup, r);
  }

  if (root.empty()) {
    struct rlimit lim;
    std::uint64_t pages;
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        numberIn(readText("/proc/self/statm"), &pages))
      room.address =
          roomBelow(lim.rlim_cur, pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  }
  return room;
}

std::uint64_t memoryRoomBytes() { return readMemoryRoom().smallest(); }

std::string memoryVerdict(std::int64_t numSample, int sampleRate, const memoryRoom& room) {
  return memoryVerdictBytes(static_cast<double>(numSample) / (sampleRate > 0 ? sampleRate : 1),
                            estimatedPeakBytes(numSample), room.smallest());
}

std::string memoryVerdictBytes(double seconds, std::uint64_t need, std::uint64_t have) {
  if (need <= have) return "";
  char minutes[32];
  std::snprintf(minutes, sizeof minutes, "%.1f", seconds / 60.0);
  return std::string("a ") + minutes + "-minute input needs about " + humanBytes(need) +
         " of memory, and " + humanBytes(have) + " are available";
}

std::uint64_t freeBytes(const std::string& folder) {
  struct statvfs v;
  if (statvfs(folder.c_str(), &v) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

std::string diskVerdict(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  // Needs summed per file system (device), named by the first folder seen.
  struct need {
    std::string folder;
    std::uint64_t bytes = 0;
  };
  std::map<dev_t, need> needs;
  for (const auto& f : files) {
    const std::string folder = folderOf(f.first);
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) continue;  // a missing folder fails when written
    need& n = needs[st.st_dev];
    if (n.folder.empty()) n.folder = folder;
    n.bytes += f.second;
  }
  for (const auto& d : needs) {
    const std::uint64_t have = freeBytes(d.second.folder);
    if (d.second.bytes > have)
      return "the result files need " + humanBytes(d.second.bytes) + " in folder " +
             printable(d.second.folder) + ", which has " + humanBytes(have) + " free";
  }
  return "";
}

std::string humanBytes(std::uint64_t bytes) {
  char text[40];
  const double b = static_cast<double>(bytes);
  if (b >= 1e9)
    std::snprintf(text, sizeof text, "%.2f GB", b / 1e9);
  else if (b >= 1e6)
    std::snprintf(text, sizeof text, "%.0f MB", b / 1e6);
  else if (b >= 1e3)
    std::snprintf(text, sizeof text, "%.0f kB", b / 1e3);
  else
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  return text;
}
