// Opening a path beneath a folder the program already holds open, without
// following a symbolic link in any component: what a repository holds (a
// clone may carry links to anywhere) can never steer a read or a write out
// of it. Every descriptor is close-on-exec.
#pragma once

#include <memory>
#include <string_view>

#include <dirent.h>

#include <sys/types.h>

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

// Opens the folder `name`, one component, of the folder `dir_fd` without
// following a link; with `create`, a missing one is made first (mkdirat,
// `mode` less the umask). The descriptor is read-only and close-on-exec, fit
// to open, list or create files beneath. -1 with errno on failure: ELOOP when
// the name is a symbolic link, ENOTDIR when it is any other kind of file.
int open_folder_beneath(int dir_fd, std::string_view name, bool create, mode_t mode = 0777);

// Resolves a relative path beneath the folder `root_fd` and returns an O_PATH
// descriptor (close-on-exec) of what it names, whatever its type; -1 with
// errno set on failure. For a folder the user names relative to one they
// trust: symbolic links and ".." are followed while they stay beneath the
// folder, and one that leads out (an absolute link always does) fails with
// EXDEV. Where the kernel lacks openat2, or with `by_walk`, each component is
// opened in turn and every link fails with ELOOP. An empty path names the
// folder itself; an absolute one, or one holding a NUL, fails with EINVAL.
int open_path_beneath(int root_fd, std::string_view path, bool by_walk = false);

struct FolderListingCloser {
  void operator()(DIR* listing) const;
};
using FolderListing = std::unique_ptr<DIR, FolderListingCloser>;

// The listing of the open folder `fd`, which it takes over: the descriptor
// is closed with the listing, or at once when it cannot be listed (then
// null, errno telling why).
FolderListing list_folder(int fd);

}  // namespace nv
