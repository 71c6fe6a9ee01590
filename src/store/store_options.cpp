// SPDX-License-Identifier: Apache-2.0
#include "store/store_options.h"

std::unique_ptr<EventStore> openRunStore(const std::string& path, const std::string& nowPath,
                                         const std::string& model, const std::string& source,
                                         const std::string& commandLine, double startedAt,
                                         std::string& error) {
  std::string why;
  std::unique_ptr<EventStore> store = EventStore::open(path, why, nowPath);
  if (!store || !store->beginRun(model, source, commandLine, startedAt, why)) {
    error = path + ": " + why;
    return nullptr;
  }
  return store;
}
