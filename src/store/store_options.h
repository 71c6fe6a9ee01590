// SPDX-License-Identifier: Apache-2.0
// The store a command's --db option asks for, opened for one run.
#ifndef FENWO_AC_03_SRC_STORE_STORE_OPTIONS_H_
#define FENWO_AC_03_SRC_STORE_STORE_OPTIONS_H_

#include <memory>
#include <string>

#include "store/event_store.h"

// Opens (or makes) the database at `path`, with what is heard now kept at
// `nowPath` (empty: beside it), and begins a run in it at
// `startedAt` (Unix seconds). Null, with `error` ("path: ..."), when the file
// is not this program's database, another process writes it, or the run
// cannot be recorded: checked before any audio is read.
std::unique_ptr<EventStore> openRunStore(const std::string& path, const std::string& nowPath,
                                         const std::string& model, const std::string& source,
                                         const std::string& commandLine, double startedAt,
                                         std::string& error);

#endif  // FENWO_AC_03_SRC_STORE_STORE_OPTIONS_H_
