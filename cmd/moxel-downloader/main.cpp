// Program entry. Until the application instance exists this loads the
// configuration, opens the log and the database, and runs until SIGINT/SIGTERM.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "db/db.h"
#include "secretstore/libsecret_store.h"

namespace {

using moxel::Context;
using moxel::Status;

// Blocks SIGINT and SIGTERM in every thread; one thread waits for them and
// cancels the root context.
std::jthread StartSignalWaiter(const Context& root) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return std::jthread([set, root] {
    int sig = 0;
    sigwait(&set, &sig);
    MOXEL_LOG("sinal {} recebido, encerrando", sig);
    root.Cancel();
  });
}

Status Run(const Context& root) {
  moxel::config::Config cfg = moxel::config::Load();
  if (auto logged = moxel::log::Init(cfg.DataDir); !logged) {
    fmt::print(stderr, "log: {}\n", logged.error().Text());
  }
  MOXEL_LOG("Moxel Downloader (app) starting");
  MOXEL_LOG("pasta de dados: {}", cfg.DataDir);
  MOXEL_LOG("pasta de configuração: {}", cfg.ConfigDir);
  MOXEL_LOG("raiz da biblioteca: {}", cfg.Root());

  moxel::secretstore::LibsecretStore secrets(moxel::secretstore::kSettingsSchema);
  auto db_path = std::filesystem::path(cfg.DataDir) / "quorlin.db";
  auto db = moxel::db::DB::Open(db_path, secrets);
  if (!db) return moxel::FailWrap(db, "abrir o banco");
  MOXEL_LOG("banco aberto: {}", db_path.string());

  while (root.WaitFor(std::chrono::hours(24))) {
  }
  return (*db)->Close();
}

}  // namespace

int main() {
  Context root = Context::Background();
  std::jthread signals = StartSignalWaiter(root);
  Status status = Run(root);
  if (!status) {
    MOXEL_LOG("erro fatal: {}", status.error().Text());
    fmt::print(stderr, "Não foi possível abrir o Moxel Downloader:\n{}\n", status.error().Text());
    std::fflush(stderr);
    std::_Exit(1);  // the signal thread is still blocked in sigwait
  }
  return 0;
}
