// SPDX-License-Identifier: Apache-2.0
#include "archive/input_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "audio/audio_input.h"

namespace fs = std::filesystem;

namespace {

// The extension is compared in lower case, so "A.RAW" and "a.raw" both count. The lambda takes an
// unsigned char because tolower is undefined for negative values other than EOF.
bool isRawByName(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".raw" || extension == ".pcm";
}

// Gathers into local lists and sorts those before appending: the iterator gives entries in no
// specified order, and sorting `inputs` itself would mix this directory's files with the arguments
// before it.
void addAudioFilesUnder(const std::string& directory, std::vector<std::string>& inputs,
                        std::vector<SkippedFile>& skipped) {
  std::vector<std::string> found;
  std::vector<SkippedFile> left;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(directory, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    // Kept apart from `error`, which ends the loop: an entry whose type cannot be read is passed
    // over and the walk goes on.
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string path = it->path().string();
    switch (fileStart(path)) {
      case FileStart::kEmpty:
        left.push_back({path, "an empty file"});
        break;
      case FileStart::kOther:
        // Headerless samples have no signature to recognise, so only the name can tell them from
        // other files.
        if (isRawByName(it->path())) {
          found.push_back(path);
        } else {
          left.push_back({path, "not a WAV, FLAC, Ogg or MP3 file, nor named *.raw or *.pcm"});
        }
        break;
      case FileStart::kAudioFile:
      case FileStart::kUnreadable:
        found.push_back(path);
        break;
    }
  }
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  std::sort(left.begin(), left.end(),
            [](const SkippedFile& a, const SkippedFile& b) { return a.path < b.path; });
  skipped.insert(skipped.end(), left.begin(), left.end());
}

}  // namespace

std::vector<std::string> expandInputs(const std::vector<std::string>& arguments,
                                      std::vector<SkippedFile>& skipped) {
  if (arguments.empty()) return {"-"};
  std::vector<std::string> inputs;
  for (const std::string& argument : arguments) {
    std::error_code error;
    // With an error code, is_directory returns false on failure instead of throwing, so a missing
    // path stays an input.
    if (argument != "-" && fs::is_directory(argument, error)) {
      addAudioFilesUnder(argument, inputs, skipped);
    } else {
      inputs.push_back(argument);
    }
  }
  return inputs;
}

bool readPathList(std::FILE* in, bool nul, std::vector<std::string>& paths) {
  const int end = nul ? '\0' : '\n';
  std::string path;
  // `c` is an int so that EOF stays distinct from the byte 0xFF. With line feeds as endings, "a",
  // two line feeds and "b" give two paths, a and b.
  for (int c; (c = std::getc(in)) != EOF;) {
    if (c != end) {
      path += static_cast<char>(c);
    } else if (!path.empty()) {
      paths.push_back(std::move(path));
      // A moved-from string holds an unspecified value; clearing makes it empty for the next path.
      path.clear();
    }
  }
  if (!path.empty()) paths.push_back(std::move(path));
  return std::ferror(in) == 0;
}
