// The program: environment defaults, configuration, the single-instance lock, the log, the back
// end, its listener, and then either the window or (headless) a wait for a stop signal.
#pragma once

namespace moxel::app {

// QUORLIN_HEADLESS=1 runs the back end without any window or toolkit and stops it on SIGTERM or
// SIGINT. For tests and scripted runs; the desktop never sets it.
inline constexpr char kHeadlessVariable[] = "QUORLIN_HEADLESS";

// Runs the program and returns its exit status: 0 after a normal end, and also when another
// process already runs for the same data folder (the window of a windowed one is brought
// forward); 1 after a failure before the program was up, logged as "erro fatal: …" and printed
// on standard error as "Não foi possível abrir o Moxel Downloader: …". Must be the first thing
// main does: it changes the environment and the signal mask, which only a process with a single
// thread can do safely.
int RunDesktop();

}  // namespace moxel::app
