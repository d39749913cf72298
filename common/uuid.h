// Random identifiers for requests (X-Request-Id, Idempotency-Key): UUID
// version 4 drawn from the operating system's random source.
#pragma once

#include <string>

#include "common/result.h"

namespace nv {

// A new version-4 UUID in lower-case hyphenated form (36 characters). Fails
// only when the system's random source cannot supply the bytes.
Result<std::string> new_uuid_v4();

}  // namespace nv
