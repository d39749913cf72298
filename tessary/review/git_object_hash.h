// Git's object hash of a blob ("blob {size}\0" followed by the bytes, hashed
// with the repository's object format), computed here rather than by a git
// run: git's own hash-object streams a large file through zlib at a fraction
// of a good hash's speed, and a run per request cannot remember anything.
//
// The bytes are hashed as they are, with no filter or conversion, as
// `git hash-object --no-filters` does. The hash functions come from the
// OpenSSL libcrypto that the HTTP stack already uses, loaded at first use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/cancellation.h"
#include "common/result.h"

namespace nv::tessary {

enum class ObjectFormat { kSha1, kSha256 };

// The format git names with `rev-parse --show-object-format`; none for
// anything else.
std::optional<ObjectFormat> object_format_named(std::string_view name);

// The object hash of a blob holding `bytes`, in lower-case hexadecimal.
Result<std::string> blob_hash(ObjectFormat format, std::string_view bytes);

// The object hash of the file open at `fd` (a regular file; read from its
// start to its end). A file at least as large as kRememberedFileBytes is
// remembered by its device, inode, size and change times, so that hashing it
// again while these are unchanged reads nothing; a file changed within the
// last second is not remembered, since a change in the same clock tick
// would keep its times. Fails with the system's text, or as cancelled.
Result<std::string> file_blob_hash(ObjectFormat format, int fd, const CancelToken* cancel);

// Files from this size on are remembered by file_blob_hash.
inline constexpr uint64_t kRememberedFileBytes = 1 << 20;

}  // namespace nv::tessary
