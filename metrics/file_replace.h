#pragma once
// Putting a file in place whole, for readers that may look at it at any
// moment.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbilet {

// Writes `bytes` to `path` + ".new" and renames it over `path`, so that a
// reader finds the old file or the new one, never a part. Where a reader
// holds the old file in a way that keeps it from being replaced (Windows,
// opened without delete sharing), the rename is tried again until `patience`
// has passed. On failure `path` is as it was and the ".new" file is removed;
// the error names the call and the file. Where `path` is a symbolic link
// (into an exporter's text file folder, say), the file it leads to is
// replaced, from a ".new" file beside it, and the link is kept.
//
// A `hidden` file is left out of the folder's listings on Windows
// (FILE_ATTRIBUTE_HIDDEN, given to each new file before its rename, so the
// file is never there unhidden); elsewhere it is written as any other.
enum class FileListing { shown, hidden };
Status replaceFile(const std::string& path, std::string_view bytes, std::chrono::milliseconds patience,
                   FileListing listing = FileListing::shown);

}  // namespace orbilet
