// A stand-in for the yt-dlp project's release downloads on a loopback address: the checksum list
// "SHA2-256SUMS" and the asset under the latest-release path, with scripted statuses, a gate
// that holds the asset half-way, and a redirect of the asset to another server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/scoped_env.h"

namespace moxel::testing {

// For a scope: no proxy variable, and NO_PROXY naming 127.0.0.1 and 127.0.0.2, so a client that
// honours the environment's proxy still reaches the loopback fakes directly.
class ScopedNoProxy {
 public:
  ScopedNoProxy();

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

class FakeReleaseServer {
 public:
  static constexpr std::string_view kReleasePath = "/yt-dlp/yt-dlp/releases/latest/download/";
  static constexpr std::string_view kSums = "SHA2-256SUMS";
  static constexpr std::string_view kAsset = "yt-dlp_linux";

  explicit FakeReleaseServer(std::string host = "127.0.0.1");

  // "http://<host>:<port>", the release host setting.
  std::string Host() const { return http_.Origin(); }
  // The full address of a release file.
  std::string Url(std::string_view name) const;
  static std::string PathOf(std::string_view name);

  // Serves the asset and a checksum list naming its SHA-256 (computed by sha256sum). A gate at
  // `gate_at` holds every reply of the asset at that offset until OpenGate.
  void Publish(const std::string& asset, int64_t gate_at = -1);
  // Replaces the checksum list as given.
  void ServeSums(std::string text);
  void ServeFile(std::string_view name, std::string content, int64_t gate_at = -1);
  // Answers the file with this status and a short body.
  void Handle(std::string_view name, int status);
  // The asset answers with a redirect to this address.
  void RedirectAsset(const std::string& location, int status = 302);
  void OpenGate(std::string_view name = kAsset);

  std::vector<RecordedRequest> RequestsFor(std::string_view name) const;
  ServedFileStats FileStats(std::string_view name = kAsset) const;
  // Waits until a reply of the asset is held at its gate; false when `limit` passed first.
  bool WaitForHeld(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  FakeHttpServer& Http() { return http_; }

  // The sha256sum line of these bytes for this name.
  static std::string SumsLine(const std::string& bytes, std::string_view name = kAsset);

 private:
  FakeHttpServer http_;
};

}  // namespace moxel::testing
