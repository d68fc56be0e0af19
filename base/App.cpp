#include "base/App.h"

#include "base/Journal.h"
#include "base/Desktop.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace pw::app {

void FINEPROG() {
  lEnding = true;
  desktop::desktop().EndProgram();
}

void DELTEMPFILES() {
  for (const std::string& c : aTempFiles) ::unlink(c.c_str());
}

void SLEEP(double nMilliseconds) {
  if (nMilliseconds < 1) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(nMilliseconds)));
}

void notYet(const std::string& cWhat) {
  journal::warning(cWhat + ": not part of this build yet");
}

}  // namespace pw::app
