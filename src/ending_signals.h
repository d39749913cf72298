// How a terminating signal ends the `serve` command: SIGTERM, SIGINT and
// SIGHUP are taken by one thread of their own, which kills and reaps every
// child process first (a git run left behind would go on hashing or growing
// for as long as the machine lets it) and then lets the signal end the
// process, so that its exit status still names the signal.
#pragma once

namespace nv {

// Blocks the three signals in the calling thread, and so in every thread
// started after it, and starts the thread that waits for them. Call it before
// any other thread starts. A signal this process was started ignoring stays
// ignored. When the thread cannot be started the signals act as they did
// before (their default action ends the process at once).
void take_ending_signals();

}  // namespace nv
