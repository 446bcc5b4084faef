// The desktop window: one GTK application window whose web view opens a boot page that navigates
// to the local interface. It owns the single-instance hand-over on the session bus, the question
// before closing, and the call of the shutdown when the window goes away or a signal arrives.
//
// Only the window module (loaded by the program in window mode) and the window test link this
// code (GTK 3 and WebKitGTK 4.1); everything else in the shell is plain C++ in moxel_app.
#pragma once

#include <memory>
#include <string>

#include "app/window_module.h"
#include "base/error.h"

namespace moxel::app {

inline constexpr char kWindowTitle[] = "Moxel Downloader";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kMinWindowWidth = 900;
inline constexpr int kMinWindowHeight = 600;
// The window's first page is moxel-boot://start/; every address of the scheme gets the boot page.
inline constexpr char kBootScheme[] = "moxel-boot";

class DesktopApp final : public Window {
 public:
  // Checks that the toolkit can open a display (the error says which one it could not) and
  // creates the application under `app_id`. Nothing is registered or shown yet.
  static Result<std::unique_ptr<DesktopApp>> Create(const std::string& app_id = kApplicationId);

  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;
  ~DesktopApp() override;

  Result<bool> HandOverToRunningInstance() override;
  // The boot scheme is registered on the shared web context, hence once per process.
  Status Run(WindowOptions options) override;

  struct State;

 private:
  explicit DesktopApp(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace moxel::app
