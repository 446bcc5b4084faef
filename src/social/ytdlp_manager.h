// The social-media extractor the program registers: it finds a yt-dlp shipped beside the
// program, else its own copy under <DataDir>/bin, which it installs on first need from the
// project's latest release after checking it against the release's published SHA-256 list, and
// keeps current in the background; it falls back to the system's yt-dlp when it cannot install
// one. Each post runs yt-dlp once with one fixed command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "social/extrator.h"

namespace moxel::social {

struct YtDlpOptions {
  // Where releases are downloaded from; the release location is this host followed by
  // "/yt-dlp/yt-dlp/releases/latest/download/".
  std::string release_host = "https://github.com";
  // The most standard output one run may write.
  size_t max_json = size_t{64} << 20;
};

inline constexpr int64_t kYtDlpAssetCap = int64_t{200} << 20;
inline constexpr int64_t kYtDlpSumsCap = int64_t{1} << 20;
inline constexpr size_t kYtDlpStderrTail = size_t{64} << 10;

class YtDlp final : public Extrator {
 public:
  using Rodar = std::function<Result<std::string>(const Context& ctx, const std::string& program,
                                                  const std::string& link)>;
  using Buscar = std::function<std::string()>;

  YtDlp(const std::filesystem::path& data_dir, YtDlpOptions options = {});
  // Close().
  ~YtDlp() override;
  YtDlp(const YtDlp&) = delete;
  YtDlp& operator=(const YtDlp&) = delete;

  Result<std::string> Extrair(const Context& ctx, const std::string& link) override;

  // Cancels a background update and waits for it; no update starts afterwards. Extrair still
  // works, in the caller's own time.
  void Close();

  // The own copy: pasta / local.
  std::filesystem::path proprio() const;
  // The program to run: shipped, own, freshly installed, or the system's.
  Result<std::string> localizar(const Context& ctx);
  // Fetches the release's checksum list and, unless the own copy matches it, the asset, which
  // becomes the own copy only once its digest matches. One installation at a time in the
  // process; waiting for another lasts only while `ctx` does.
  Status instalar(const Context& ctx);
  // Marks the own copy as confirmed now (file times and verificado).
  Status ativar(const std::filesystem::path& path);
  // More than `span` since the own copy was last installed or confirmed.
  bool podeAtualizar(std::chrono::system_clock::duration span);
  // Starts one background update of the own copy when it is older than 72 hours.
  void atualizarSeVelho(const std::string& path);

  // The Part's fields. The operations are called only through these members, so tests may
  // replace them before the first extraction.
  std::filesystem::path pasta;
  std::string asset = "yt-dlp_linux";
  std::string local = "yt-dlp";
  Rodar rodar;
  Buscar junto;
  Buscar sistema;
  // The asset is cut here and then fails its digest check.
  int64_t max_asset = kYtDlpAssetCap;

 private:
  std::string ReleaseUrl(std::string_view name) const;
  Result<std::string> baixarPequeno(const Context& ctx, const std::string& url);
  Status BaixarAsset(const Context& ctx, int fd, std::string& digest);
  std::optional<std::chrono::system_clock::time_point> TempoDaCopia() const;
  // podeAtualizar, and when it holds, verificado moved to now in the same step.
  bool ReservarAtualizacao(std::chrono::system_clock::duration span);

  YtDlpOptions options_;
  http::Client client_;
  // Parent of every background update; Close cancels it.
  Context ctx_;

  std::mutex mu_;
  std::optional<std::chrono::system_clock::time_point> verificado_;  // guarded by mu_

  std::mutex task_mu_;
  std::jthread task_;                             // guarded by task_mu_
  std::shared_ptr<std::atomic<bool>> task_done_;  // guarded by task_mu_
  bool closed_ = false;                           // guarded by task_mu_
};

// Creates the manager for the data folder and registers it as the process's extractor. It
// touches no file and runs no program.
std::shared_ptr<YtDlp> UsarYtDlp(const std::filesystem::path& data_dir, YtDlpOptions options = {});

// Runs yt-dlp once for the link: argv only, "--" before the link, bound to `ctx`, standard
// output capped at `max_json` (the child is killed past it).
Result<std::string> rodarExec(const Context& ctx, const std::string& program,
                              const std::string& link, size_t max_json);

// One readable line from yt-dlp's standard error; `run_error` is how the run ended, if known.
std::string ultimoErro(std::string_view text, const std::optional<std::string>& run_error);

// False when the error names the post itself (private, removed, 404…), where a fresh copy of
// yt-dlp cannot help.
bool valeTentarDeNovo(const Error& err);

// Renames `novo` onto `destino`; when that fails, moves the destination aside to
// "<destino>.velho" first.
Status trocarArquivo(const std::filesystem::path& novo, const std::filesystem::path& destino);

// The digest a release's checksum list gives the asset: the first field, lower-cased, of the
// last line that has exactly two white-space-separated fields, the second being `asset`; "" when
// no line names it. Not checked for form: a caller compares its length.
std::string ExpectedDigest(std::string_view sums, std::string_view asset);

// Lower-case hexadecimal SHA-256 of the file; "" when it cannot be read.
std::string hashArquivo(const std::filesystem::path& path);

// A yt-dlp shipped beside the program, or "".
std::string ytdlpJunto();
// "yt-dlp" on the search path, or "".
std::string ytdlpSistema();

// How the release client follows redirects: fewer than 10 requests per chain, and from an https
// release location never to http.
http::RedirectPolicy ytdlpRedirects(std::string_view release_location);

}  // namespace moxel::social
