#include "app/run_desktop.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "app/desktop_defaults.h"
#include "app/guarded_shutdown.h"
#include "app/instance.h"
#include "app/log_file.h"
#include "app/single_instance.h"
#include "app/window_module.h"
#include "base/log.h"
#include "config/config.h"

namespace moxel::app {
namespace {

bool HeadlessRequested() {
  const char* value = std::getenv(kHeadlessVariable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Without a display the user may well be on a server, where the headless mode is what they want.
constexpr char kHeadlessHint[] =
    "; com QUORLIN_HEADLESS=1 o programa roda sem janela e serve a interface no endereço "
    "mostrado no log";

int Fatal(const Error& err) {
  MOXEL_LOG("erro fatal: {}", err.Text());
  fmt::print(stderr, "Não foi possível abrir o Moxel Downloader: {}\n", err.Text());
  std::fflush(stderr);
  return 1;
}

// Headless: a thread of its own takes the stop signal (blocked everywhere else) and runs the
// guarded shutdown, as the window's shutdown callback would.
void WaitForStopSignal(const sigset_t& signals, Instance& inst) {
  std::thread waiter([&signals, &inst] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    MOXEL_LOG("sinal {} recebido, encerrando", received);
    GuardedShutdown([&inst] { inst.Shutdown(); });
  });
  waiter.join();
}

}  // namespace

int RunDesktop() {
  // Before any thread exists: setenv races every getenv, and the signal mask is inherited by
  // the threads made later, so the headless stop signals reach only the waiter.
  ApplyDesktopDefaults();
  const bool headless = HeadlessRequested();
  const sigset_t stop_signals = QuitSignals();
  if (headless) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that goes away must fail the write, not end the process.
  signal(SIGPIPE, SIG_IGN);

  config::Config cfg = config::Load();

  // A second launch ends here, before it opens the database or starts an engine beside the
  // running back end. The session bus hands a windowed launch over to the running window; the
  // lock file covers headless runs and a missing bus.
  std::unique_ptr<Window> desktop;
  if (!headless) {
    auto module = LoadWindowModule();
    if (!module) return Fatal(module.error());
    auto created = (*module)->create(kApplicationId);
    if (!created) return Fatal(WrapText(created.error(), created.error().Text() + kHeadlessHint));
    desktop = std::move(*created);
    auto remote = desktop->HandOverToRunningInstance();
    if (!remote) {
      MOXEL_LOG("single instance: {}", remote.error().Text());
    } else if (*remote) {
      return 0;
    }
  }
  auto lock = AcquireInstanceLock(cfg.DataDir);
  if (!lock) {
    if (IsKind(lock.error(), kAlreadyRunning)) {
      fmt::print(stderr, "{}\n", kAlreadyOpenMessage);
      std::fflush(stderr);
      return 0;
    }
    // Opening the database reports an unusable data folder in the user's terms.
    MOXEL_LOG("single instance: {}", lock.error().Text());
  }

  LogWriter log = LogToFile(cfg);
  MOXEL_LOG("Moxel Downloader (app) starting");

  auto started = Start(cfg, log);
  if (!started) return Fatal(started.error());
  std::unique_ptr<Instance> inst = std::move(*started);

  if (auto listened = inst->Listen(); !listened) {
    inst->Shutdown();
    return Fatal(listened.error());
  }
  std::thread serving([&inst] {
    if (auto served = inst->Serve(); !served) MOXEL_LOG("server: {}", served.error().Text());
  });

  if (headless) {
    WaitForStopSignal(stop_signals, *inst);
  } else {
    WindowOptions options;
    options.url = inst->WindowURL();
    options.active_downloads = [&inst] { return inst->ActiveDownloads(); };
    options.shutdown = [&inst] { GuardedShutdown([&inst] { inst->Shutdown(); }); };
    if (auto ran = desktop->Run(std::move(options)); !ran) {
      inst->Shutdown();
      serving.join();
      return Fatal(ran.error());
    }
  }
  // Already done by the guarded shutdown; this only makes sure Serve has something to return
  // from.
  inst->Shutdown();
  serving.join();
  return 0;
}

}  // namespace moxel::app
