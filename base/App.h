#pragma once
// Program-wide state of the running copy that every subsystem shares: the start-up folders,
// the language list, the run's temporary files, the scan timer and the way to end the program.
// The shell fills it during start-up; tests set the folders through the loaders.

#include "base/Version.h"

#include <QTimer>

#include <string>
#include <vector>

namespace pw::app {

inline const std::string cVersion = kRelease;  // release text used in window titles
inline std::string cCurDir;                    // current folder at start-up, ends with "/"
inline std::string cIniDir;                    // folder of Postwarden.ini, ends with "/"
inline std::string cMsgDir;                    // folder of messages.dat and *.msg, ends with "/"
inline std::string cArg;                       // the command-line argument of this run
inline std::vector<std::string> aLanguages;    // language names offered in the tray menu
inline std::vector<std::string> aTempFiles;    // temporary files of this run, deleted at exit
inline QTimer* oTimer = nullptr;               // the scan timer (owned by the main window)

// Ends the program through the desktop's ending routine (desktop::TDesktop::EndProgram): the
// shell's asks the main window to close; the headless one only quits the event loop.
void FINEPROG();
// True once the program is ending: long loops (a scan over many files) stop at the next step.
inline bool lEnding = false;

// Deletes every file named in aTempFiles, in order; failures are ignored; the list stays.
void DELTEMPFILES();

// Blocking wait: no events are processed while it waits. Fractions are cut.
void SLEEP(double nMilliseconds);

// Says on standard error that a feature is not part of this build yet.
void notYet(const std::string& cWhat);

}  // namespace pw::app
