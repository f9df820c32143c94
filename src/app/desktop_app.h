#pragma once
// The desktop application: one instance per session (a second start hands its link to the
// first and ends), the controller, the window and the status item, and the controller's
// cleanup exactly once however the program ends (quit, a termination signal, power-off).

namespace DesktopApp {
// Runs until the application quits; returns the exit status.
int run(int argc, char** argv);
}  // namespace DesktopApp
