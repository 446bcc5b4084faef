/*
 * Maps release file names onto paths of one loopback HTTP server and scripts what each path
 * answers. Publish is the usual start: it hashes the asset and serves the list and the asset
 * together. The other calls then change single answers, open the gate or read back what the server
 * saw. Each goes through PathOf, so a bare name means the same path everywhere.
 */
#include "testing/fake_release_server.h"

#include <cstdlib>

#include "base/context.h"
#include "base/process.h"

namespace moxel::testing {

ScopedNoProxy::ScopedNoProxy() {
  // Both spellings are handled because programs differ in which one they read.
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    vars_.push_back(std::make_unique<ScopedEnv>(name, "127.0.0.1,127.0.0.2"));
  }
}

FakeReleaseServer::FakeReleaseServer(std::string host) : http_(std::move(host)) {}

std::string FakeReleaseServer::PathOf(std::string_view name) {
  return std::string(kReleasePath) + std::string(name);
}

std::string FakeReleaseServer::Url(std::string_view name) const { return http_.Url(PathOf(name)); }

std::string FakeReleaseServer::SumsLine(const std::string& bytes, std::string_view name) {
  ProcessOptions options({"/usr/bin/sha256sum"}, 4096, 4096);
  options.stdin_data = bytes;
  auto run = RunProcess(Context::Background(), options);
  // sha256sum prints 64 hex digits, two spaces and "-" for standard input. Only the digits are
  // kept and the given name takes the place of "-". Without a digest no test could go on, hence
  // the abort.
  if (!run || !run->Succeeded() || run->out.size() < 64) std::abort();
  return run->out.substr(0, 64) + "  " + std::string(name) + "\n";
}

void FakeReleaseServer::Publish(const std::string& asset, int64_t gate_at) {
  // The list opens with an entry for another file, so a client has to find the asset's line by
  // name instead of taking the first.
  ServeSums("0000000000000000000000000000000000000000000000000000000000000000  yt-dlp.exe\n" +
            SumsLine(asset));
  ServeFile(kAsset, asset, gate_at);
}

void FakeReleaseServer::ServeSums(std::string text) {
  http_.ServeText(PathOf(kSums), std::move(text));
}

void FakeReleaseServer::ServeFile(std::string_view name, std::string content, int64_t gate_at) {
  ServedFile file;
  file.content = std::move(content);
  file.gate_at = gate_at;
  http_.ServeFile(PathOf(name), std::move(file));
}

void FakeReleaseServer::Handle(std::string_view name, int status) {
  http_.ServeText(PathOf(name), "scripted", status);
}

void FakeReleaseServer::RedirectAsset(const std::string& location, int status) {
  // Only the asset moves; the checksum list is still answered here.
  http_.ServeRedirect(PathOf(kAsset), status, location);
}

void FakeReleaseServer::OpenGate(std::string_view name) { http_.OpenGate(PathOf(name)); }

std::vector<RecordedRequest> FakeReleaseServer::RequestsFor(std::string_view name) const {
  return http_.RequestsFor(PathOf(name));
}

ServedFileStats FakeReleaseServer::FileStats(std::string_view name) const {
  return http_.FileStats(PathOf(name));
}

bool FakeReleaseServer::WaitForHeld(std::chrono::milliseconds limit) const {
  // Looks at replies held at this moment, so it must be called before OpenGate lets them go.
  return http_.WaitForFile(
      PathOf(kAsset), [](const ServedFileStats& s) { return s.held > 0; }, limit);
}

}  // namespace moxel::testing
