// SPDX-License-Identifier: Apache-2.0
// Joins the JSON Lines record files of the shards of one archive into one.
#ifndef FENWO_AC_03_SRC_ARCHIVE_RECORD_MERGE_H_
#define FENWO_AC_03_SRC_ARCHIVE_RECORD_MERGE_H_

#include <functional>
#include <string>
#include <vector>

// Writes to `out` ("-": standard output) the records of `ins`, grouped by
// input, the inputs in the byte order of their names (that of `LC_ALL=C
// sort`), each input's records in the order its file holds them. The first
// file (in the order given) that holds an input gives all of its records;
// the others' records of it are left out, so that merging a file twice, or
// an input two shards both did, counts it once, and merging the result with
// any of its parts changes nothing. A file with a ledger (--output) gives only
// what its ledger vouches for; a last line without its line feed is left
// out. `note` hears of what was left out. `out` appears whole or not at all
// (a temporary file renamed), so it may be one of `ins`. False, and why,
// when a file cannot be read or holds something other than records.
bool mergeRecordFiles(const std::string& out, const std::vector<std::string>& ins,
                      const std::function<void(const std::string&)>& note, std::string& error);

#endif  // FENWO_AC_03_SRC_ARCHIVE_RECORD_MERGE_H_
