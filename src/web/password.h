// SPDX-License-Identifier: Apache-2.0
// The web command's one secret: a password read from a file (never from the
// command line, where ps shows it), compared in constant time.
#ifndef FENWO_AC_03_SRC_WEB_PASSWORD_H_
#define FENWO_AC_03_SRC_WEB_PASSWORD_H_

#include <string>

// The file's first line without its line end. False, with the reason, when
// the file cannot be read, is larger than 4 KiB or the password is empty.
// `warning` is set when others than the owner may read the file.
bool readPasswordFile(const std::string& path, std::string& password, std::string& error,
                      std::string& warning);

// Equal texts; the time taken depends on the lengths only, not on where the
// texts differ.
bool constantTimeEquals(const std::string& a, const std::string& b);

#endif  // FENWO_AC_03_SRC_WEB_PASSWORD_H_
