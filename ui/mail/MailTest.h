#pragma once
// The mail test: a test file dropped into the first row's folder, sent like any other.

namespace pw::ui {

void runMailTest();

}  // namespace pw::ui
