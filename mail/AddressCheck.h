#pragma once
// The quick repair of an address the user typed.

#include <string>

namespace pw::mail {

// Returns the repaired address padded with blanks to 254 characters; tells the user (an alert
// through the prompt interface) when it changed the address or doubts it.
std::string CHECKEMAIL(const std::string& cAddress);

}  // namespace pw::mail
