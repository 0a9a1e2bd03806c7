// One run at a time per VPC backup folder.
//
// A run holds an exclusive lock (flock) on the file "gatewarden.lock" in the
// VPC's folder from before it first fetches or clears the folder's copy to
// the end of the process; the kernel releases it when the process ends, by
// whatever way. Two runs on one folder would record each step twice, or one
// would write its memento stack over the other's. A second run therefore
// refuses at once, before it changes anything: an ERROR line naming the
// holder (process id, host, start time) and status 1.
//
// The lock file is no backup: it stays in the folder, and the S3 mirror
// neither stores, fetches nor removes it. Runs on two hosts, each with its
// own copy of the folder, share no lock: that is not guarded. A dry run
// changes nothing in the folder and takes no lock.
#pragma once

#include <string>

namespace gatewarden::lib::folder_lock {

inline constexpr const char* kLockFile = "gatewarden.lock";

// Takes the lock of the VPC backup folder `folder` (made when missing) for
// the rest of the process; a folder this process holds already is passed
// over. Ends the process (SystemExit 1) after an ERROR line when another
// process holds it, naming the holder as the lock file names it (the holder
// is given half a second to write itself in after it took the lock; "an
// unknown run" when the file names no live process then); OSError when the
// lock file cannot be opened.
void holdVpcFolder(const std::string& folder);

// Lets go of every lock this process holds (tests).
void releaseAllForTests();

}  // namespace gatewarden::lib::folder_lock
