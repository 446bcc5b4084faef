// The desktop window: one GTK application window whose web view opens a boot page that navigates
// to the local interface. It owns the single-instance hand-over on the session bus, the question
// before closing, and the guarded shutdown when the window goes away or a signal arrives.
//
// Only the program and its window test link this target (GTK 3 and WebKitGTK 4.1); everything
// else in the shell is plain C++ in moxel_app.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/guarded_shutdown.h"
#include "base/error.h"

namespace moxel::app {

inline constexpr char kApplicationId[] = "org.moxel.Downloader";
inline constexpr char kWindowTitle[] = "Moxel Downloader";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kMinWindowWidth = 900;
inline constexpr int kMinWindowHeight = 600;
// The window's first page is moxel-boot://start/; every address of the scheme gets the boot page.
inline constexpr char kBootScheme[] = "moxel-boot";

struct WindowOptions {
  // The interface address the boot page navigates to.
  std::string url;
  // Asked when the user closes the window; a positive count brings up the question first.
  std::function<int64_t()> active_downloads;
  // Stops the back end. Runs once, through GuardedShutdown, after the window has gone, whether
  // the user closed it or SIGTERM/SIGINT arrived.
  std::function<void()> shutdown;
  GuardedShutdownOptions shutdown_options;
};

class DesktopApp {
 public:
  // Checks that the toolkit can open a display (the error says which one it could not) and
  // creates the application under `app_id`. Nothing is registered or shown yet.
  static Result<std::unique_ptr<DesktopApp>> Create(const std::string& app_id = kApplicationId);

  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
  ~DesktopApp();

  // Registers the application on the session bus. When another process already holds the name,
  // asks it to bring its window forward and returns true: this process should then end with
  // status 0 without starting anything. Without a session bus this process simply counts as the
  // first one.
  Result<bool> HandOverToRunningInstance();

  // Opens the window and runs until the window has closed and the shutdown has returned (or the
  // guard gave up on it). Call once per process: the boot scheme is registered on the shared web
  // context. An error when the toolkit could not run.
  Status Run(WindowOptions options);

  struct State;

 private:
  explicit DesktopApp(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace moxel::app
