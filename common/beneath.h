// Opening a path beneath a folder the program already holds open, without
// following a symbolic link in any component: what a repository holds (a
// clone may carry links to anywhere) can never steer a read or a write out
// of it. Every descriptor is close-on-exec.
#pragma once

#include <string_view>

namespace nv {

// A relative path fit to be opened beneath a folder: not empty, not
// absolute, no empty, "." or ".." component, no NUL.
bool is_plain_relative_path(std::string_view path);

// Opens a plain relative path beneath the folder `root_fd` for reading (non-
// blocking, close-on-exec, no controlling terminal) without following a
// symbolic link in any component; -1 with errno set on failure. openat2 does
// it in one call; where the kernel lacks it, or with `by_walk`, each folder
// is opened in turn.
int open_beneath(int root_fd, std::string_view path, bool by_walk = false);

}  // namespace nv
