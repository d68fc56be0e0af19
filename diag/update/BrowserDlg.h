#pragma once
// The built-in browser window for the local manual; web addresses go to the desktop's browser.

#include <functional>
#include <string>

namespace pw::diag {

// Shows cUrl; bOnClose runs when the user closes the window.
void IENAVIGATE(const std::string& cUrl, const std::string& cTitle, std::function<void()> bOnClose = {});

}  // namespace pw::diag
