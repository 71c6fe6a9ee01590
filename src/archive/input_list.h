// SPDX-License-Identifier: Apache-2.0
// The inputs a run goes through, in order: the command line's, with each
// directory replaced by the audio files under it.
#ifndef FENWO_AC_03_SRC_ARCHIVE_INPUT_LIST_H_
#define FENWO_AC_03_SRC_ARCHIVE_INPUT_LIST_H_

#include <cstdio>
#include <string>
#include <vector>

// A file a directory holds that is not taken as an input, and why.
struct SkippedFile {
  std::string path;
  std::string reason;
};

// A directory is walked through all its subdirectories; of its files, those
// that start like a WAV, FLAC, Ogg or MP3 file, or are named *.raw or *.pcm,
// are kept, sorted by path, as are those that cannot be read (they fail when
// opened, naming why). Empty files and all others are added to `skipped`, in
// the same order. Other arguments, "-" included, stay as given (and fail
// later if they cannot be read). No argument at all is "-".
std::vector<std::string> expandInputs(const std::vector<std::string>& arguments,
                                      std::vector<SkippedFile>& skipped);

// Paths one per line, as `find -print` writes them, or each ended by a NUL
// byte (`nul`), as `find -print0` does (the only way to pass names holding a
// line feed). Empty entries are skipped; a last entry without its ending
// counts. False when reading failed.
bool readPathList(std::FILE* in, bool nul, std::vector<std::string>& paths);

#endif  // FENWO_AC_03_SRC_ARCHIVE_INPUT_LIST_H_
