#pragma once
// Program-wide state of the running copy that every subsystem shares: the start-up folders,
// the language list, the run's temporary files, the scan timer and the way to end the program.
// The shell fills it during start-up; tests set the folders through the loaders.

#include "base/Version.h"

#include <QTimer>

#include <string>
#include <vector>

namespace pw::app {

inline const std::string version = kRelease;  // release text used in window titles
inline std::string curDir;                    // current folder at start-up, ends with "/"
inline std::string iniDir;                    // folder of Postwarden.ini, ends with "/"
inline std::string msgDir;                    // folder of messages.dat and *.msg, ends with "/"
inline std::string arg;                       // the command-line argument of this run
inline std::vector<std::string> languages;    // language names offered in the tray menu
inline std::vector<std::string> tempFiles;    // temporary files of this run, deleted at exit
inline QTimer* timer = nullptr;               // the scan timer (owned by the main window)

// Ends the program through the desktop's ending routine (desktop::Desktop::EndProgram): the
// shell's asks the main window to close; the headless one only quits the event loop.
void requestQuit();
// True once the program is ending: long loops (a scan over many files) stop at the next step.
inline bool ending = false;

// Deletes every file named in tempFiles, in order; failures are ignored; the list stays.
void deleteTempFiles();

// Blocking wait: no events are processed while it waits. Fractions are cut.
void sleepMs(double milliseconds);

// Says on standard error that a feature is not part of this build yet.
void notYet(const std::string& what);

}  // namespace pw::app
