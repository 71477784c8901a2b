// Background processing mode of the calling thread: its processor and I/O
// priority lowered while it reads a volume or walks folders, so the machine
// stays responsive. Every failure is ignored: a thread that cannot change its
// priority simply runs at the one it has.
#pragma once

namespace vorlisk {

// Lowers the calling thread's priority (on Linux: nice 19 and the idle I/O
// class) and remembers the previous one for leave_background_mode. Entering
// again nests: the first remembered priority is kept.
void enter_background_mode();

// Leaves one entering of enter_background_mode on this thread; the last one
// to be left restores the remembered priority (an inner scope's end keeps the
// thread in the outer one); nothing when the thread is not in background mode.
// Raising a priority again may be refused to an unprivileged process; that is
// ignored too.
void leave_background_mode();

}  // namespace vorlisk
