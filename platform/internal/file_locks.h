// What the kernel's lock table (/proc/locks) says about file locks. A killed
// process's files are closed by the kernel some milliseconds after it died (on
// a busy machine even later), so its locks can outlive it briefly; the named
// objects and the process list live by such locks.
#pragma once

#include <sys/types.h>

namespace xq::k {

// Whether the lock table still lists a lock that process `pid` holds.
bool holds_file_locks(pid_t pid);

// Whether a living process may hold a lock on the file open as `fd`: false only
// when the table shows holders and all of them have died.
bool locked_by_living(int fd);

}  // namespace xq::k
