// Local files and directories: the bytes of a file, or a listing of a
// directory with one numbered link per entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "doc/doc.h"
#include "util/result.h"
#include "util/stringlist.h"

namespace local {

// A file's text, or a directory's listing with its links.
using Listing = doc::Document;

// Regular files and directories only: anything else (a FIFO, a device, a
// socket) is "Not a regular file: %s".
util::Result<Listing> Open(std::string_view address);

// The whole of a regular file, symbolic links followed, at most
// util::kMaxResponseBytes; a FIFO or a device is "Not a regular file: %s"
// and is never waited for. `missing`, when given, tells whether it failed
// because the path does not exist.
util::Result<std::string> ReadRegularFile(const std::string& path, bool* missing = nullptr);

// "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx", ... for an lstat/stat mode.
std::string modeString(unsigned mode);
// Absolute and cleaned: no ".", "..", repeated or trailing "/".
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace local
