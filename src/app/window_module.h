// The window as the back end sees it: a small interface, implemented by a module that only window
// mode loads. The program itself never links GTK, GDK, WebKit or JavaScriptCore, so a headless
// back end maps none of them.
//
// The module is a shared object installed beside the program, opened with dlopen from the
// program's own folder (resolved from /proc/self/exe) and nowhere else, and only when neither its
// group nor others may write it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace moxel::app {

inline constexpr char kApplicationId[] = "org.moxel.Downloader";
inline constexpr char kWindowModuleFile[] = "moxel-downloader-window.so";
// The module's one exported symbol: a `WindowModule`.
inline constexpr char kWindowModuleSymbol[] = "moxel_window_module";
// Changes whenever the interface below changes; a module of another build is refused.
inline constexpr int kWindowModuleAbi = 1;

struct WindowOptions {
  // The interface address the boot page navigates to.
  std::string url;
  // Asked when the user closes the window; a positive count brings up the question first.
  std::function<int64_t()> active_downloads;
  // Stops the back end. Runs once, after the window has gone, whether the user closed it or
  // SIGTERM/SIGINT arrived; the caller bounds its time (GuardedShutdown).
  std::function<void()> shutdown;
};

class Window {
 public:
  virtual ~Window() = default;

  // Registers the application on the session bus. When another process already holds the name,
  // asks it to bring its window forward and returns true: this process should then end with
  // status 0 without starting anything. Without a session bus this process simply counts as the
  // first one.
  virtual Result<bool> HandOverToRunningInstance() = 0;

  // Opens the window and runs until the window has closed and the shutdown has returned. Call
  // once per process. An error when the toolkit could not run.
  virtual Status Run(WindowOptions options) = 0;
};

struct WindowModule {
  int abi;
  // Checks that the toolkit can open a display (the error says which one it could not) and
  // creates the application under `app_id`. Nothing is registered or shown yet.
  Result<std::unique_ptr<Window>> (*create)(const std::string& app_id);
};

// Opens `folder`/kWindowModuleFile. Refuses a file that is not a regular file of this user or
// root, or that its group or others may write; the file checked is the file loaded. The module
// stays loaded for the life of the process.
Result<const WindowModule*> LoadWindowModuleFrom(const std::filesystem::path& folder);

// The module beside the running program.
Result<const WindowModule*> LoadWindowModule();

}  // namespace moxel::app
