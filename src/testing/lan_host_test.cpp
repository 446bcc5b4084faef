/*
 * Runs LanHost against the real kernel, `ip` and nginx, with a host of its own in each test. The
 * first test checks addresses, byte ranges and the parsed access log. The others check that
 * commands run in a separate network namespace, that nothing outlives the host or its lifetime,
 * and that Start clears away what a dead process left. Three tests skip on Start's own result; the
 * leftovers test checks for root by itself, because it makes a namespace before any Start.
 */
#include "testing/lan_host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testing/eventually.h"
#include "testing/file_helpers.h"
#include "testing/system_tools.h"

extern char** environ;

namespace moxel::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The link's text identifies the namespace, so two processes share a network exactly when their
// texts are equal. A failed read gives an empty string, which a caller must rule out before
// comparing.
std::string NetnsOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink(fmt::format("/proc/{}/ns/net", pid), ec).string();
}

// Namespaces this test process owns right now.
int OwnNamespaces() {
  int count = 0;
  std::error_code ec;
  // The trailing dash matters: without it, process 12 would also count the namespaces of process
  // 123.
  const std::string prefix = fmt::format("mxt{}-", ::getpid());
  // With an error code the iterator doesn't throw: a missing folder gives an end iterator and so a
  // count of 0.
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    if (e.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

TEST(LanHostTest, ServesFilesWithRangesAndLogsEachRequest) {
  auto host = LanHost::Start();
  MOXEL_SKIP_IF_UNAVAILABLE(host);
  ASSERT_TRUE(host) << host.error().Text();
  LanHost& lan = **host;
  EXPECT_TRUE(lan.Ip().starts_with("10.231.")) << lan.Ip();
  EXPECT_TRUE(lan.Ip().ends_with(".2"));
  EXPECT_EQ(lan.PeerIp(), lan.Ip().substr(0, lan.Ip().size() - 1) + "1");
  EXPECT_EQ(lan.Url("/a.bin"), "http://" + lan.Ip() + ":8080/a.bin");

  WriteBytes(lan.WwwDir() / "a.bin", "0123456789");
  httplib::Client client("http://" + lan.Ip() + ":8080");
  client.set_connection_timeout(5);
  auto whole = client.Get("/a.bin", {{"User-Agent", "moxel-test/1 \"quoted\""}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  // Both ends of a byte range are inclusive, so 2-5 asks for four bytes, "2345", and the partial
  // reply has status 206.
  auto part = client.Get("/a.bin", {{"User-Agent", "moxel-test/2"}, {"Range", "bytes=2-5"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "2345");
  auto listing = client.Get("/");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->body.find("a.bin"), std::string::npos) << "autoindex lists the folder";

  // nginx writes a request's log line after sending its reply, so the last line can trail it.
  std::vector<LanRequest> log;
  EXPECT_TRUE(Eventually([&] {
    log = lan.Requests();
    return log.size() >= 3;
  }));
  // Exactly three, one for each Get above. It must be an ASSERT, since the lines below index into
  // the log.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/a.bin");
  // nginx writes a double quote inside a logged value as \x22, and Requests() hands that escape on
  // undecoded.
  EXPECT_EQ(log[0].user_agent, "moxel-test/1 \\x22quoted\\x22");
  EXPECT_EQ(log[0].range, "");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[1].user_agent, "moxel-test/2");
  EXPECT_EQ(log[1].range, "bytes=2-5");
  EXPECT_EQ(log[1].status, 206);
}

TEST(LanHostTest, RunsProgramsInsideAndCleansUpEverything) {
  const std::string own_netns = NetnsOf(::getpid());
  std::string veth;
  {
    auto host = LanHost::Start({.nginx = false});
    MOXEL_SKIP_IF_UNAVAILABLE(host);
    ASSERT_TRUE(host) << host.error().Text();
    EXPECT_EQ(OwnNamespaces(), 1);
    // The shell prints first and then becomes the sleep through exec, so output in the log means
    // the command is running, and it stays alive for the checks below.
    auto pid = (*host)->Spawn({"/bin/sh", "-c", "echo inside; exec sleep 60"}, "sleeper");
    ASSERT_TRUE(pid) << pid.error().Text();
    const auto until = std::chrono::steady_clock::now() + seconds(5);
    // Spawn can return before the command has got going. Waiting for its output makes sure the
    // namespace was entered before NetnsOf looks at the pid.
    while (ReadBytes((*host)->Dir() / "sleeper.log").empty() &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(ReadBytes((*host)->Dir() / "sleeper.log"), "inside\n");
    const std::string inner = NetnsOf(*pid);
    EXPECT_FALSE(inner.empty());
    EXPECT_NE(inner, own_netns);
    ASSERT_TRUE((*host)->Stop(*pid, seconds(5)));
    EXPECT_FALSE((*host)->Stop(*pid, seconds(1))) << "a pid is stopped once";
    // A second host at the same time gets its own subnet.
    auto second = LanHost::Start({.nginx = false});
    ASSERT_TRUE(second) << second.error().Text();
    EXPECT_NE((*second)->Ip(), (*host)->Ip());
    EXPECT_EQ(OwnNamespaces(), 2);
  }
  // Both hosts were destroyed at the end of the block above, so this counts what their destructors
  // left behind.
  EXPECT_EQ(OwnNamespaces(), 0);
}

TEST(LanHostTest, WhatRunsInsideEndsWithTheLifetime) {
  auto host = LanHost::Start({.nginx = false, .lifetime = seconds(1)});
  MOXEL_SKIP_IF_UNAVAILABLE(host);
  ASSERT_TRUE(host) << host.error().Text();
  auto pid = (*host)->Spawn({"sleep", "60"}, "sleeper");
  ASSERT_TRUE(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);  // bounded by the 1 s lifetime
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 124) << "timeout's status for a command it ended";
}

TEST(LanHostTest, StartRemovesTheLeftoversOfADeadOwner) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  // A pid that surely belongs to no running process: a child that has exited and been reaped.
  pid_t dead = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(::posix_spawn(&dead, "/bin/true", nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // The name has the form LanHost gives its own namespaces, with the dead pid as owner, so Start
  // can recognise it as a leftover.
  const std::string name = fmt::format("mxt{}-0", dead);
  auto ip = FindTool("ip", "iproute2");
  ASSERT_TRUE(ip);
  auto add = RunProcess(Context::Background(),
                        ProcessOptions({ip->string(), "netns", "add", name}, 4096, 4096));
  ASSERT_TRUE(add && add->Succeeded());
  // Proves that the leftover existed, so the last check can't pass merely because nothing was ever
  // created.
  ASSERT_TRUE(fs::exists("/run/netns/" + name));
  auto host = LanHost::Start({.nginx = false});
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_FALSE(fs::exists("/run/netns/" + name));
}

}  // namespace
}  // namespace moxel::testing
