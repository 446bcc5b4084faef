// The fixture shared by the transfer tests: a scripted server, an engine with a loopback-only
// address policy and a recording back-off hook, and helpers that wait for job states.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/user_texts.h"
#include "megacrypt/megacrypt.h"
#include "nativedl/control.h"
#include "nativedl/engine.h"
#include "nativedl/naming.h"
#include "nativedl/transfer.h"
#include "testing/file_helpers.h"
#include "testing/private_mount.h"
#include "testing/scripted_http_server.h"
#include "testing/temp_dir.h"

namespace moxel::nativedl::test {

using moxel::testing::HttpScript;
using moxel::testing::ReadBytes;
using moxel::testing::ScriptedHttpServer;
using moxel::testing::WriteBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

inline const Context kCtx = Context::Background();
constexpr int64_t kMB = 1'000'000;

// Pseudo-random bytes that depend only on size and seed, so a test can rebuild the expected
// content. The top byte of each state is used because the low bits of such a generator repeat
// after short periods.
inline std::string Content(size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

// `change` adjusts the script after its content is set; an empty function is skipped.
inline HttpScript Script(std::string content, const std::function<void(HttpScript&)>& change = {}) {
  HttpScript script;
  script.content = std::move(content);
  if (change) change(script);
  return script;
}

using moxel::testing::PrivateTmpfs;

// Allows 127.0.0.1 only, so 127.0.0.2 plays an internal address.
inline Status LoopbackOnly(const http::IpAddress& ip) {
  if (ip.ToString() == "127.0.0.1") return {};
  return Fail(fmt::format(texts::kEnderecoInternoBloqueado, ip.ToString()));
}

// Fixture whose engine keeps its session and files under the test's temporary directory. A test
// takes Opts(), adjusts them, passes them to Start(), then adds jobs and polls their state through
// the engine.
class TransferTest : public moxel::testing::TempDirTest {
 protected:
  Options Opts() {
    Options o;
    o.Dir = (tmp_ / "tmp").string();
    o.SessionFile = (tmp_ / "session.json").string();
    o.Transport.address_policy = &LoopbackOnly;
    // Records the wait the engine computed but returns 1 ms, so tests can check the back-off
    // series without sitting through it. The lock pairs with the one in Backoffs().
    o.BackoffHook = [this](milliseconds computed) {
      std::lock_guard lock(mu_);
      backoffs_.push_back(computed.count());
      return milliseconds(1);
    };
    return o;
  }
  void Start(Options o) {
    auto made = Engine::New(std::move(o));
    // A failed assertion leaves only this function; the calling test goes on with engine_ still
    // null.
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    engine_ = std::move(*made);
  }
  std::string Add(const std::string& url, const aria2::OptionMap& opts = {}) {
    auto gid = engine_->AddURI(kCtx, url, opts);
    EXPECT_TRUE(gid.has_value());
    return gid.value_or("");
  }
  // With an empty `state`, any finished state ends the wait; otherwise it must be exactly that
  // one. After 60 seconds the test is marked failed and the last status is returned. The gid must
  // be known to the engine, since the answer is dereferenced directly.
  aria2::DownloadStatus Wait(const std::string& gid, std::string_view state = "") {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    aria2::DownloadStatus st;
    while (std::chrono::steady_clock::now() < limit) {
      st = *engine_->TellStatus(kCtx, gid);
      if (state.empty() ? aria2::IsFinishedState(st.Status) : st.Status == state) return st;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "job " << gid << " stuck in " << st.Status;
    return st;
  }
  // The job's data file, once its first answer has named it.
  std::string WaitPath(const std::string& gid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      auto st = engine_->TellStatus(kCtx, gid);
      if (st && !st->Files.at(0).Path.empty()) return st->Files[0].Path;
      std::this_thread::sleep_for(milliseconds(5));
    }
    ADD_FAILURE() << "job " << gid << " never named its file";
    return "";
  }
  // Waits until the job's control file claims at least `bytes`.
  bool WaitClaimed(const std::string& path, int64_t bytes) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      if (auto c = LoadControl(path)) {
        int64_t sum = 0;
        // Adds up all segments, so bytes may be spread over them in any way. Running out of time
        // returns false and leaves the verdict to the caller.
        for (const auto& s : c->segments) sum += s.done;
        if (sum >= bytes) return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  std::vector<int64_t> Backoffs() {
    std::lock_guard lock(mu_);
    return backoffs_;
  }
  // Parallel requests arrive in no fixed order, so the list is sorted to be comparable. The order
  // is that of text, "bytes=1000-" before "bytes=200-", and a request without a Range header
  // appears as "-", ahead of both.
  static std::vector<std::string> Ranges(const std::vector<moxel::testing::ScriptedRequest>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r.Header("Range").value_or("-"));
    std::sort(out.begin(), out.end());
    return out;
  }
  // A session holding one waiting job whose data file and control file are already on disk.
  void PlantResume(const std::string& uri, const std::string& path, const Control& control,
                   const std::string& data) {
    // Call it before Start(): it writes the session file named in Opts(). The gid must be the same
    // in the job and in "order".
    fs::create_directories(fs::path(path).parent_path());
    WriteBytes(path, data);
    ASSERT_TRUE(SaveControl(control, path, nullptr).has_value());
    Json job = {{"gid", "00000000000000aa"},
                {"uri", uri},
                {"status", "waiting"},
                {"path", path},
                {"total", control.total}};
    WriteBytes(tmp_ / "session.json",
               DumpJson(Json{{"order", {"00000000000000aa"}}, {"jobs", {job}}}));
  }

  ScriptedHttpServer server_;
  std::unique_ptr<Engine> engine_;
  // Guards backoffs_.
  std::mutex mu_;
  std::vector<int64_t> backoffs_;
};

}  // namespace moxel::nativedl::test
