// The built-in engine's session file, as an earlier run (or anything that wrote over it) left it:
// the engine is made on it, every job it took in is listed and shown, and the engine closes,
// writing the session again. Started jobs only wait for their cancel, so nothing is fetched.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aria2/engine.h"
#include "base/context.h"
#include "nativedl/engine.h"
#include "testing/fuzz_check.h"

namespace {

const std::string& Folder() {
  static const std::string dir = moxel::testing::FuzzScratchDir("session");
  return dir;
}

void WriteWhole(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string session = Folder() + "/sessao.json";
  WriteWhole(session, moxel::testing::FuzzText(data, size));

  moxel::nativedl::Options options;
  options.Dir = Folder() + "/baixados";
  options.SessionFile = session;
  options.MaxConcurrent = 2;
  options.RunHook = [](const moxel::Context& ctx, const std::string&, const std::string&) {
    while (!ctx.Done()) ctx.WaitFor(std::chrono::seconds(1));
    return moxel::Status(moxel::Fail("cancelled"));
  };
  auto engine = moxel::nativedl::Engine::New(std::move(options));
  MOXEL_FUZZ_REQUIRE(engine.has_value());
  const auto ctx = moxel::Context::Background();
  for (const auto& list : {(*engine)->TellActive(ctx), (*engine)->TellWaiting(ctx, 0, 1000),
                           (*engine)->TellStopped(ctx, 0, 1000)}) {
    MOXEL_FUZZ_REQUIRE(list.has_value());
    for (const auto& status : *list) {
      MOXEL_FUZZ_REQUIRE(!status.GID.empty() && !status.Status.empty());
      MOXEL_FUZZ_REQUIRE((*engine)->TellStatus(ctx, status.GID).has_value());
    }
  }
  (void)(*engine)->GetGlobalStat(ctx);
  (void)(*engine)->Close();
  return 0;
}
