#pragma once
// The program-wide error handler and the error log.
//
// C++ has no run-time error records, so the handler catches what a C++ program can: an exception
// that escapes an event handler (the application's notify override hands it to showErrorDialog), a
// call of std::terminate, and the fatal signals SIGSEGV, SIGABRT, SIGFPE, SIGBUS and SIGILL. For
// a signal the log is written with async-signal-safe calls only, into a descriptor opened before
// anything went wrong, and the process then dies with the same signal.
//
// At the next normal start checkErrorLog finds the log, and when it was written by this same build
// prepares the error notification mail to support with the log and the configuration attached.

#include "base/Desktop.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace pw::diag {

// What a failing operation hands to the handler.
struct ErrorRecord {
  int genCode = 0;  // 5 division by zero, 21 open failure, 40 append lock failure
  int osCode = 0;   // errno-style code, 0 when none; 32 sharing violation, 5 access denied
  int severity = 2;
  std::string subSystem{};
  int subCode = 0;
  std::string description{};
  std::string fileName{};
  std::string operation{};
  std::vector<std::string> args{};  // operands as text; empty when the operation has none
  bool canRetry = false;
  bool canDefault = false;
};

// An operation that wants the handler's choice throws this; the notify override catches it.
class Error : public std::runtime_error {
 public:
  explicit Error(ErrorRecord record);
  ErrorRecord m_error;
};

// The handler's answer: a substitute result of 0, go on with the default result, repeat the
// operation, or end the program (Quit, never returned to a caller that can act on it). It and what
// the error window shows are the desktop's words too (base/Desktop.h).
using desktop::Answer;
using desktop::ErrorDialogInfo;

// The error message of the log and the dialog: "(DOS Error n) " or "Error " / "Warning ", the
// subsystem, "/" and the subcode, then "  description" and ": file" (or ": operation").
std::string errorMessage(const ErrorRecord& error);

// The first decisions of the handler, those that need no log and no dialog: Substitute for a
// division by zero, Default for a shared-access failure the operation can step over, else Quit
// (meaning: go on to the log and the dialog).
Answer quietAnswer(const ErrorRecord& error, bool* sharedAccess = nullptr);

// The facts a log is made of; what the running program knows is filled in by installErrorHandler.
struct ErrorLogFacts {
  std::string description{};
  std::vector<std::string> args{};
  std::vector<std::string> calls{};   // "module => routine(offset)", innermost first
  std::vector<std::string> titles{};  // window titles of this program
  long long secondsUp = 0;
  std::string when{};  // "mm/dd/yyyy, hh:mm:ss"
};

// The whole text of the log (CR LF lines, no final byte 26).
std::string errorLogText(const ErrorLogFacts& facts);

// The call chain of the caller (innermost first), at most 72 levels, each as
// "module => routine(+0xoffset)"; levels without a name are left out.
std::vector<std::string> callChain(int skip = 1);

// The executable's size as the log's "Size:" line writes it: right-aligned in 9 characters with
// a comma every three digits ("   12,345").
std::string sizePicture(long long bytes);
// The number after "Size: " in a log text (commas removed); 0 when the line is missing.
long long sizeInLog(const std::string& log);

// Installs the handler for the whole run: std::terminate and the fatal signals; opens the error
// log for the signal path. Called once at program start, before the program's own start-up code.
void installErrorHandler();
// Returns the previous error log file name; a non-empty file becomes the new one.
std::string setErrorFile(const std::string& file = "");
// The handler. Writes the log, asks the user in the desktop's error window and returns Retry or
// Default, or ends the program (exit code 1) for Quit. Quiet answers come back without log or
// dialog. Without a display the answer is Quit.
Answer showErrorDialog(const ErrorRecord& error);
// Where the error log is written and looked for at the next start: PWAError.Log in the user's
// data folder (0700), never a fixed name in a folder other users may write to.
std::string errorLogPath();
// The start-up step of the normal run; false when the program must end.
bool checkErrorLog();

// The 5-second wait of checkErrorLog while events keep running (tests shorten it).
inline int errLogWaitMs = 5000;

}  // namespace pw::diag
