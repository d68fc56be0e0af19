#pragma once
// The scan cycle: at every tick of the scan timer each watch row's folder is listed and every row
// that found files is handed to the send job, main rows first, then the rows of the dynamic
// configuration file, which is read afresh at every tick and never written.

#include "config/Cfg.h"
#include "base/Sys.h"

#include <functional>
#include <string>
#include <vector>

namespace pw::watch {

// The timer's action (after the update pacing, updateCheckDue): main rows, dynamic rows, one round
// of pending events. The rows are also scanned DelayMsg after a file is closed or moved into a
// watched folder; in those scans a Multi row waits until no file has arrived in its folder for
// half a second (at most five seconds after the first), so that files dropped together share one
// mail.
// A scan never runs inside another: one asked for meanwhile runs after it.
void scanAll();
// Scans the rows (a copy: a dialog opened by a send job may change rows meanwhile); in a scan an
// arrival asked for, a Multi row whose folder is not quiet yet is left for the scan at the end of
// its quiet window.
void scanList(std::vector<config::WatchRow> list);
// The files of path to be sent now: plain files matching the pattern, in listing order; in mode 1
// without those that have a marker and without the markers themselves; never a file still being
// written. In a watched folder that is a file modified and not closed since; a file closed after
// writing or moved in is taken at once. Where the watch saw nothing (files there before it began,
// folders it cannot watch, lost events) a file that changed within the last two seconds is taken
// as still being written. A later tick takes the files left out.
std::vector<sys::DirEntry> findFiles(const std::string& path);

// The rows of the dynamic configuration file, read afresh; none when there is no such file.
std::vector<config::WatchRow> dynamicRows();

// Brings the folder watch in line with the main and the dynamic rows: new folders watched, gone
// ones dropped. Every tick does it; the watch starts by itself once the scan timer runs.
void syncWatch();

// Whether a scan is under way now (it lets events run while it sends).
bool scanRunning();

// Stops (true) or starts (false) the scan timer app::oTimer; returns whether it was running.
// Without a timer it does nothing and returns false.
bool suspendTimer(bool suspend);
// Whether the scan timer exists and runs.
bool timerRunning();
// suspendTimer with the tray picture: Suspend when it stopped a running timer, FileIcon when it
// restarted a stopped one. Windows that must not be disturbed by a scan call it with true when they
// open and, only when that returned true, with false when they close.
bool suspendScan(bool suspend);
// True while the user has suspended scanning from the tray menu; only that menu entry changes it.
inline bool userSuspended = false;

// The three tray pictures.
enum class TrayPicture { FileIcon, Suspend, Sending };
// Shows an icon in the desktop's tray; without a display nothing happens.
void setTrayIcon(TrayPicture icon);

// Counts one tick of the scan timer for the automatic update check: true once every 15 minutes of
// ticks (at the current timer interval) while automatic checks are on. The shell's tick asks it
// and then runs the check.
bool updateCheckDue();

// How long a file must stay unchanged before it is taken.
inline constexpr long long kSettleNs = 2'000'000'000LL;

}  // namespace pw::watch
