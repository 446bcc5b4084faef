// Test-only: one local import "move" or one share send on a given database and folders, in a
// process of its own that kills itself with SIGKILL at the named point, so the crash tests can
// look at what a crash there leaves behind. A test process must not fork while a manager's
// threads run in it, hence a program of its own.
//
//   delivery_probe import --db FILE --lib DIR --temp DIR --source PATH [--category CAT]
//   delivery_probe share --db FILE --lib DIR --temp DIR --id N --credentials FILE
//
// "import" dies just before the moved source is removed; "share" records the download's file for
// the share and dies right after its last upload. HOME comes from the environment. Exit status 3:
// the kill point was never reached.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "aria2/engine.h"
#include "base/context.h"
#include "base/paths.h"
#include "config/config.h"
#include "db/db.h"
#include "queue/manager.h"
#include "smbfs/client.h"
#include "smbfs/credentials.h"
#include "testing/fake_engine.h"
#include "testing/loopback_guard.h"
#include "testing/memory_secret_store.h"

namespace {

using namespace moxel;
namespace fs = std::filesystem;

[[noreturn]] void Die() {
  std::fflush(stdout);
  std::raise(SIGKILL);
  std::abort();
}

int Usage(const char* why) {
  std::fprintf(stderr, "delivery_probe: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no mode");
  const std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  for (const char* need : {"--db", "--lib", "--temp"}) {
    if (!flags.contains(need)) return Usage(need);
  }

  testing::MemorySecretStore secrets;
  auto db = db::DB::Open(flags["--db"], secrets);
  if (!db) return Usage(db.error().Text().c_str());
  config::Config config;
  config.TempDir = flags["--temp"];
  config.SetRoot(flags["--lib"]);
  testing::FakeEngine engine;
  smbfs::Credentials credentials(secrets);
  if (flags.contains("--credentials")) credentials.SetCredentialsFile(flags["--credentials"]);

  queue::ManagerDeps deps;
  deps.resolve = [](const Context&, const std::string& link,
                    const std::string&) -> Result<resolver::Spec> {
    return Fail("no links here: " + link);
  };
  deps.followups = std::make_shared<queue::NullFollowups>();

  if (mode == "import") {
    if (!flags.contains("--source")) return Usage("--source");
    const fs::path source = flags["--source"];
    deps.file_ops.remove_tree = [source](const fs::path& path) -> Status {
      if (path == source) Die();
      return FileOps::RealRemoveTree(path);
    };
    auto mgr = queue::NewManager(**db, engine, config, std::move(deps));
    auto row =
        mgr->ImportLocal(Context::Background(), source.string(), flags["--category"], "move");
    std::printf("import ended without the kill: %s\n",
                row ? "imported" : row.error().Text().c_str());
    return 3;
  }
  if (mode == "share") {
    if (!flags.contains("--id")) return Usage("--id");
    const int64_t id = std::stoll(flags["--id"]);
    deps.smb = std::make_shared<smbfs::Client>(
        smbfs::ClientOptions{.guard = testing::LoopbackGuard(), .credentials = credentials});
    deps.hooks.after_upload = [](int64_t) { Die(); };
    auto mgr = queue::NewManager(**db, engine, config, std::move(deps));
    auto row = (*db)->GetDownload(id);
    if (!row || !row->DestPath) return Usage("no completed row with that id");
    const std::string category = row->Category.value_or("");
    mgr->Share().agendarSMB(id, {fs::path(*row->DestPath)}, category, false);
    mgr->Share().WaitIdle();
    std::printf("send ended without the kill\n");
    return 3;
  }
  return Usage("unknown mode");
}
