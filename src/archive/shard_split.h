// SPDX-License-Identifier: Apache-2.0
// One process's share of a list of inputs, when several processes (array
// tasks of a batch scheduler, machines) classify one archive between them.
#ifndef FENWO_AC_03_SRC_ARCHIVE_SHARD_SPLIT_H_
#define FENWO_AC_03_SRC_ARCHIVE_SHARD_SPLIT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Shard {
  std::size_t index = 0;  // K, from 0
  std::size_t count = 1;  // N
};

// "K/N" with 0 <= K < N; false (and why) otherwise.
bool parseShard(const std::string& text, Shard& shard, std::string& error);

// The inputs of `shard`, sorted by path. The list is made a set of paths
// first (a path given twice is one input), then split by size: largest first
// (equal sizes by path), each input to the shard with the fewest bytes so
// far, the lowest-numbered shard on a tie. Decoding time follows the bytes
// closely, so the shards end at about the same time; and the split depends on
// nothing but the paths and their sizes, not on the list's order or the
// machine. `sizeOf` gives an input's bytes (0 when it cannot be read: it
// still belongs to exactly one shard, which reports it).
std::vector<std::string> shardInputs(
    const std::vector<std::string>& inputs, const Shard& shard,
    const std::function<std::uint64_t(const std::string&)>& sizeOf);

// The byte count of a file, 0 when it cannot be read.
std::uint64_t fileBytes(const std::string& path);

#endif  // FENWO_AC_03_SRC_ARCHIVE_SHARD_SPLIT_H_
