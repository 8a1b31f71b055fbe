// Files: whole UTF-8 reads, safe replacement and the text of OS errors.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core::file {

// "<description> (os error N)" for the errno value `err`.
std::string os_error(int err);

// The error text for a path holding a NUL byte, which would cut it short.
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The error text for a file that is not UTF-8.
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// No bound on the size of a file read.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// "file too large: more than {max_size} bytes"
std::string too_large(std::size_t max_size);

// The whole content of the file at `path`, which must be UTF-8. With
// `regular_only`, anything but a regular file is refused ("not a regular
// file") without blocking on it: a FIFO or device could stall or never end.
// A file of more than `max_size` bytes is refused (too_large) without being
// read whole.
Result<std::string, std::string> read_utf8(const std::string& path, bool regular_only = false,
                                           std::size_t max_size = kNoLimit);

// Puts `text` at `path`: atomically where that can be done (a new file beside
// it, renamed over it, taking over the old file's owner and mode), otherwise
// (no regular file there, a file with further links, a directory that cannot
// be written to, a file that would change owner) by writing the file in place.
// A link is followed to the file it names, which is made if it is missing.
// With `regular_only`, anything but a regular file there is refused ("not a
// regular file") without blocking on it.
Status<std::string> replace(const std::string& path, std::string_view text, bool regular_only = false);

}  // namespace core::file
