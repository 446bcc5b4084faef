// Showing a download's folder in the desktop's file manager. The opener is replaceable so tests
// (and builds without a desktop) never start one; the tasks that run it belong to the API and are
// joined when it shuts down.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace moxel::api {

// Opens `dir`; ends early when `ctx` is cancelled.
using FolderOpener = std::function<Status(const Context& ctx, const std::string& dir)>;

// Starts "xdg-open" (found through PATH) with `dir` as its only argument, no shell, and waits for
// it to end. A cancelled `ctx` ends the wait: the child is sent SIGTERM and reaped. A non-zero
// exit is an error naming the status.
Status XdgOpen(const Context& ctx, const std::string& dir);

// Runs fire-and-forget work on threads of its own, each under a child of the context it was
// built with. Finished threads are joined at the next Run; Close cancels what still runs and joins
// everything.
class BackgroundTasks {
 public:
  explicit BackgroundTasks(const Context& parent);
  // Closes.
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // False (and `task` not run) once closed or when no thread could be made.
  bool Run(std::function<void(const Context& ctx)> task);
  void Close();

 private:
  struct Task {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };
  void ReapLocked(std::list<std::thread>& out);

  const Context ctx_;
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
};

}  // namespace moxel::api
