#pragma once
// The end of a program: standard descriptors that are never left closed, the termination
// signals caught outside the signal handler, one process-wide stop flag that background work
// and requests in flight watch, and an exit that no running thread can outlive.
//
//   int main() {
//       Shutdown::guardStandardDescriptors();
//       Shutdown::catchSignals([](int) { /* end the main loop */ });
//       ...
//       Shutdown::exitProcess(status);
//   }
#include <chrono>
#include <functional>

namespace Shutdown {

// Opens the null device on every one of descriptors 0, 1 and 2 that is closed, so that no
// descriptor the program opens later (an event descriptor of GLib, a socket) becomes standard
// input or output. First thing in main.
void guardStandardDescriptors();

// From now on SIGINT, SIGTERM and SIGHUP mark the stop; the first of them also runs `onSignal`
// with its number on a thread of its own (never inside the signal handler). Later signals only
// mark the stop again. Call once, early, before threads that might take a signal exist.
void catchSignals(std::function<void(int)> onSignal);

// The stop has begun: work still queued is dropped and requests in flight end early.
bool requested();
void request();
// The first termination signal caught, 0 while none was.
int signalled();

// Ends the process with `status`: marks the stop, stops the shared pool from taking work and
// waits up to `grace` for its running tasks, flushes standard output and error, and leaves with
// _exit, so that no global is destroyed under a thread that still uses it.
[[noreturn]] void exitProcess(int status,
                              std::chrono::milliseconds grace = std::chrono::seconds(3));

}  // namespace Shutdown
