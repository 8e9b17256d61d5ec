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

util::Result<Listing> Open(std::string_view address);

// "drwxr-xr-x", "-rw-r--r--", "Lrwxrwxrwx", ... for an lstat/stat mode.
std::string modeString(unsigned mode);
// Absolute and cleaned: no ".", "..", repeated or trailing "/".
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace local
