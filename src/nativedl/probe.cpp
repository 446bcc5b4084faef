// Test-only: runs one engine on the given folder and session file, optionally adds one link, and
// prints a status line for every job until none is left unfinished. The crash test kills this
// process mid-download; a test process must not fork while engine threads run in it.
//
//   nativedl_probe --dir DIR --session FILE [--url URL] [--idle-ms N]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/user_texts.h"
#include "nativedl/engine.h"
#include "testing/loopback_guard.h"

int main(int argc, char** argv) {
  using namespace moxel;
  nativedl::Options opts;
  std::string url;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--dir") {
      opts.Dir = value;
    } else if (flag == "--session") {
      opts.SessionFile = value;
    } else if (flag == "--url") {
      url = value;
    } else if (flag == "--idle-ms") {
      opts.IdleTimeout = std::chrono::milliseconds(std::stoll(value));
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  opts.Transport.address_policy =
      [guard = testing::LoopbackGuard()](const http::IpAddress& ip) -> Status {
    if (guard.isBlockedIP(ip))
      return Fail(fmt::format(texts::kEnderecoInternoBloqueado, ip.ToString()));
    return {};
  };
  auto engine = nativedl::Engine::New(std::move(opts));
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().Text().c_str());
    return 1;
  }
  const Context ctx = Context::Background();
  if (!url.empty()) {
    auto gid = (*engine)->AddURI(ctx, url, {});
    if (!gid) {
      std::fprintf(stderr, "%s\n", gid.error().Text().c_str());
      return 1;
    }
  }
  while (true) {
    auto active = (*engine)->TellActive(ctx);
    auto waiting = (*engine)->TellWaiting(ctx, 0, -1);
    if (active->empty() && waiting->empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto stopped = (*engine)->TellStopped(ctx, 0, -1);
  for (const auto& st : *stopped) {
    std::printf("job %s %s %lld/%lld %s %s\n", st.GID.c_str(), st.Status.c_str(),
                static_cast<long long>(st.CompletedLength), static_cast<long long>(st.TotalLength),
                st.Files.at(0).Path.c_str(), st.ErrorMessage.c_str());
  }
  std::fflush(stdout);
  return (*engine)->Close() ? 0 : 1;
}
