/*
 * Small process-wide helpers around the state in the header, such as the ending flag and the
 * temporary file list.
 */
#include "base/App.h"

#include "base/Journal.h"
#include "base/Desktop.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace pw::app {

void requestQuit() {
  // Raised first, so that code run by endProgram already sees it.
  ending = true;
  desktop::desktop().endProgram();
}

void deleteTempFiles() {
  for (const std::string& c : tempFiles) ::unlink(c.c_str());
}

void sleepMs(double milliseconds) {
  if (milliseconds < 1) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(milliseconds)));
}

void notYet(const std::string& what) {
  journal::warning(what + ": not part of this build yet");
}

}  // namespace pw::app
