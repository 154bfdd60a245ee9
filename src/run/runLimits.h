// runLimits: what a run needs of the machine, checked before the work that
// needs it. A run's peak memory is estimated from its sample count and
// compared with what the process can still get (the machine's available
// memory, the memory limit of its control group and its address-space limit);
// the exact sizes of the result files are compared with the free space of the
// folders they go to.
#ifndef VELMOR_RUNLIMITS_H
#define VELMOR_RUNLIMITS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Bytes of peak memory a run on numSample samples needs, with a margin.
std::uint64_t estimatedPeakBytes(std::int64_t numSample);

// The memory this process can still get, each figure UINT64_MAX where the
// limit is not set or cannot be read.
struct memoryRoom {
  std::uint64_t machine = UINT64_MAX;  // MemAvailable of /proc/meminfo
  std::uint64_t cgroup = UINT64_MAX;   // limit less usage (less reclaimable file cache)
  std::uint64_t address = UINT64_MAX;  // address-space limit less the process's size
  std::uint64_t smallest() const;
};
// Reads the figures below root ("" for the real /proc and /sys); the
// address-space limit is taken only for the real root.
memoryRoom readMemoryRoom(const std::string& root = "");

// The bytes this process can still get: the smallest figure of
// readMemoryRoom(), from the real /proc and /sys.
std::uint64_t memoryRoomBytes();

// "" when a run on numSample samples fits in the room; otherwise the line
// that says why not (length in minutes, memory needed and available).
std::string memoryVerdict(std::int64_t numSample, int sampleRate, const memoryRoom& room);
// The same line for an input of the given length that needs need bytes, of
// which have are available; "" when need <= have.
std::string memoryVerdictBytes(double seconds, std::uint64_t need, std::uint64_t have);

// Bytes free to an unprivileged writer in the file system holding folder;
// UINT64_MAX when that cannot be found out (the folder is missing).
std::uint64_t freeBytes(const std::string& folder);

// "" when every file fits in the free space of its folder (files whose
// folders share a file system are counted together); otherwise the line
// naming the folder with both figures. files: (path, size in bytes).
std::string diskVerdict(const std::vector<std::pair<std::string, std::uint64_t>>& files);

// "950 MB", "4.12 GB".
std::string humanBytes(std::uint64_t bytes);

#endif  // VELMOR_RUNLIMITS_H
