// SPDX-License-Identifier: Apache-2.0
#include "archive/shard_split.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <queue>
#include <utility>

namespace {

// More shards than this would be more processes than any archive has files.
constexpr std::size_t kMaxShards = 1000000;

// A decimal count without sign, spaces or trailing text.
bool parseCount(const std::string& text, std::size_t& value) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<std::size_t>(std::strtoul(text.c_str(), nullptr, 10));
  return true;
}

}  // namespace

bool parseShard(const std::string& text, Shard& shard, std::string& error) {
  const std::size_t slash = text.find('/');
  std::size_t index = 0;
  std::size_t count = 0;
  if (slash == std::string::npos || !parseCount(text.substr(0, slash), index) ||
      !parseCount(text.substr(slash + 1), count)) {
    error = "expected K/N, such as 0/16 (shards are numbered from 0), not '" + text + "'";
    return false;
  }
  if (count == 0 || index >= count || count > kMaxShards) {
    error = "'" + text + "': K must be below N, and N between 1 and " + std::to_string(kMaxShards) +
            " (shards are numbered from 0)";
    return false;
  }
  shard.index = index;
  shard.count = count;
  return true;
}

std::vector<std::string> shardInputs(
    const std::vector<std::string>& inputs, const Shard& shard,
    const std::function<std::uint64_t(const std::string&)>& sizeOf) {
  std::vector<std::string> paths = inputs;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::pair<std::uint64_t, std::string>> sized;
  sized.reserve(paths.size());
  for (std::string& path : paths) {
    const std::uint64_t bytes = sizeOf(path);
    sized.emplace_back(bytes, std::move(path));
  }
  std::sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // Shards by (bytes so far, index), the least first: the lightest, and of
  // equally light ones the lowest-numbered. Only shards that get an input are
  // ever taken out, so N may be far larger than the list.
  using Load = std::pair<std::uint64_t, std::size_t>;
  std::priority_queue<Load, std::vector<Load>, std::greater<Load>> shards;
  std::size_t unused = 0;  // shards from here on hold nothing yet
  std::vector<std::string> mine;
  for (auto& [bytes, path] : sized) {
    Load lightest{0, unused};
    if (unused < shard.count && (shards.empty() || shards.top().first > 0)) {
      ++unused;
    } else {
      lightest = shards.top();
      shards.pop();
    }
    if (lightest.second == shard.index) mine.push_back(std::move(path));
    shards.push({lightest.first + bytes, lightest.second});
  }
  std::sort(mine.begin(), mine.end());
  return mine;
}

std::uint64_t fileBytes(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}
