// Opening a directory that root is about to write in, the way careful root
// tools chase a path (systemd's chase() with CHASE_SAFE, logrotate's check
// of a log's parent): component by component from "/" or the current
// directory, each reached through the one before, symbolic links read and
// followed by hand.
//
// A path is refused when its resolution passes from something owned by an
// unprivileged user into something owned by another user (root included):
// a directory of that user's into another's, a symbolic link of that
// user's to another's directory, ".." out of that user's directory. Such a
// user could swap the name between two runs, or during one, and steer
// root's files into a directory of root's choosing. The directory reached
// is refused, too, when a user other than root and the caller may write in
// it (its owner, its group, everyone), unless it is a sticky directory of
// root's such as /tmp, where no one may touch another's files. A path
// made of root's directories and root's own symbolic links is never
// refused.
#pragma once

#include <sys/types.h>

#include <string>

namespace host {

// A descriptor of Path (O_RDONLY | O_DIRECTORY) when it may be used by the
// caller with effective ids Uid and Gid; -1 otherwise, with *Refusal set
// to why ("its owner, user 1000, may write in it"; empty when the path
// cannot be opened at all, errno then says why).
int OpenDirectorySafely(const std::string &Path, uid_t Uid, gid_t Gid, std::string *Refusal);

} // namespace host
