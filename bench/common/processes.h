// The processes on this machine as /proc shows them, for a benchmark to find the ones it started
// (the web view's) and what they cost.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::bench {

struct ProcessInfo {
  pid_t parent = 0;
  std::string name;     // as the kernel keeps it, at most 15 bytes
  long long ticks = 0;  // processor time so far: utime + stime
};

// Every process on the machine, from /proc/<pid>/stat.
inline std::map<pid_t, ProcessInfo> allProcesses() {
  std::map<pid_t, ProcessInfo> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return found;
  while (dirent* entry = readdir(proc.get())) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may hold spaces; the fields after it are plain.
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    if (fields.size() < 13) continue;  // state, ppid, ..., utime (12th), stime (13th)
    found[pid] = {static_cast<pid_t>(std::atol(fields[1].c_str())), text.substr(open + 1, close - open - 1),
                  std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())};
  }
  return found;
}

// Whether the process is the ancestor or was started by it, directly or not.
inline bool descendsFrom(const std::map<pid_t, ProcessInfo>& processes, pid_t pid, pid_t ancestor) {
  for (pid_t at = pid; at > 1;) {
    if (at == ancestor) return true;
    auto it = processes.find(at);
    at = it == processes.end() ? 0 : it->second.parent;
  }
  return false;
}

}  // namespace quorvel::bench
