/*
 * Keeps a yt-dlp program at hand and runs it to get a link's JSON. Extrair picks a program, may
 * start a background update of the manager's own copy, runs the program, and may reinstall and run
 * once more after a failure. Each installation goes through instalar, which compares the download
 * with the release's checksum list before putting it in place. The time of the last check is
 * shared under mu_ and the background thread under task_mu_; a process-wide gate keeps
 * installations apart. Close has to finish before the manager's members go away.
 */
#include "social/ytdlp_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/user_texts.h"
#include "extbin/extbin.h"

namespace moxel::social {
namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

constexpr std::string_view kReleasePath = "/yt-dlp/yt-dlp/releases/latest/download/";
constexpr std::string_view kSums = "SHA2-256SUMS";
constexpr std::string_view kMismatch = texts::kYtdlpNaoConfere;
// Least time between background updates; kRetryAge is the shorter wait before a failed extraction
// may force an installation.
constexpr auto kUpdateAge = std::chrono::hours(72);
constexpr auto kRetryAge = std::chrono::hours(1);
constexpr auto kUpdateTimeout = std::chrono::seconds(300);
constexpr size_t kHashBlock = size_t{1} << 20;
constexpr size_t kErrorLineMax = size_t{64} << 10;
constexpr size_t kErrorTextMax = 300;

// The asset passed its cap; instalar reports it as a digest mismatch.
inline constexpr ErrorKind kAssetTooBig{"yt-dlp asset over its cap"};

// Lets one installation run at a time in the whole process. A waiter gives up when its context
// ends, so a stuck installation elsewhere cannot hold a request past its own limit.
class InstallGate {
 public:
  // On success the caller holds the gate and must call Release; on an error it holds nothing. The
  // cancel callback takes mu_ before notifying, so a cancellation cannot slip in between a
  // waiter's check of the context and its wait and be missed.
  Status Acquire(const Context& ctx) {
    Context::Registration wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (busy_) {
      if (Status done = ctx.Err(); !done) return done;
      // A waiter with a deadline also wakes by itself, and the loop then looks at the context
      // again.
      if (auto deadline = ctx.Deadline()) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    // Covers a gate that was free from the start or was released just as the context ended, so an
    // ended request does not take it.
    if (Status done = ctx.Err(); !done) return done;
    busy_ = true;
    return {};
  }
  void Release() {
    std::lock_guard lock(mu_);
    busy_ = false;
    // Every waiter wakes, the first to get the lock takes the gate, and the others see busy_ set
    // and wait again.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_
};

// Allocated once and not deleted, so the gate stays valid for threads still running while static
// objects are destroyed at exit.
InstallGate& TheInstallGate() {
  static InstallGate* const gate = new InstallGate();
  return *gate;
}

// Runs fn when the scope is left, early returns included. Copying is disabled so that it cannot
// run twice. Objects run in reverse order of declaration, and whatever fn captures by reference
// must be declared before the guard.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null stands for a failed allocation and a failed initialisation alike, so callers have one thing
// to test.
DigestCtx NewSha256() {
  DigestCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (md != nullptr && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) md.reset();
  return md;
}

// Finalises the context, which cannot take more data afterwards. A failure gives "", which cannot
// equal the 64-character digest that instalar compares with.
std::string HexDigest(EVP_MD_CTX* md) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md, out.data(), &len) != 1) return {};
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// write may accept only part of the data or be interrupted by a signal, so the loop drops what was
// written and carries on with the rest.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError(texts::kGravarYtdlp));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A rename changes the folder, not the file, so the folder needs its own fsync for the new name to
// survive a crash.
Status SyncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("abrir " + dir.string()));
  const int rc = ::fsync(fd);
  // Saved at once because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(ErrnoError("fsync " + dir.string(), err));
  return {};
}

std::string RunErrorText(const ProcessResult& run) {
  if (run.signal != 0) return fmt::format("signal: {}", LowerAscii(::strsignal(run.signal)));
  return fmt::format("exit status {}", run.exit_code);
}

}  // namespace

// No overall time-out: the Context bounds each fetch.
static http::ClientOptions ReleaseClientOptions(std::string_view release_host) {
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(0);
  options.proxy = http::Proxy::kEnvironment;
  options.redirect_policy = ytdlpRedirects(release_host);
  return options;
}

// The returned policy captures its values by copy and does not keep the string_view, so it can
// outlive the argument. The next address is lowered before the test because a URL scheme may come
// in either case.
http::RedirectPolicy ytdlpRedirects(std::string_view release_location) {
  const bool https = release_location.starts_with("https://");
  http::RedirectPolicy limit = http::DefaultRedirectPolicy();
  return [https, limit](const std::string& next_url,
                        const std::vector<std::string>& chain) -> Result<http::RedirectAction> {
    // The checksum is only worth the channel it came over.
    if (https && !LowerAscii(next_url).starts_with("https://")) {
      return Fail(std::string(texts::kYtdlpSoHttps));
    }
    return limit(next_url, chain);
  };
}

// Nothing is downloaded or looked up here. The client reads options_ rather than the parameter,
// which has been moved from by then. The runner and the two lookups are stored as callables, and
// the runner copies max_json instead of capturing this.
YtDlp::YtDlp(const fs::path& data_dir, YtDlpOptions options)
    : pasta(data_dir / "bin"),
      options_(std::move(options)),
      client_(ReleaseClientOptions(options_.release_host)),
      ctx_(Context::WithCancel(Context::Background())) {
  const size_t max_json = options_.max_json;
  rodar = [max_json](const Context& ctx, const std::string& program, const std::string& link) {
    return rodarExec(ctx, program, link, max_json);
  };
  junto = ytdlpJunto;
  sistema = ytdlpSistema;
}

YtDlp::~YtDlp() { Close(); }

// The order matters: closed_ stops new updates, the cancellation makes a running one give up, and
// the join waits for it. The thread is moved out and joined without task_mu_, so a concurrent
// atualizarSeVelho can take the lock, see closed_ and return. A second call finds no thread to
// join.
void YtDlp::Close() {
  std::jthread task;
  {
    std::lock_guard lock(task_mu_);
    closed_ = true;
    task = std::move(task_);
  }
  ctx_.Cancel();
  if (task.joinable()) task.join();
}

fs::path YtDlp::proprio() const { return pasta / local; }

std::string YtDlp::ReleaseUrl(std::string_view name) const {
  std::string host = options_.release_host;
  while (host.ends_with('/')) host.pop_back();
  return host + std::string(kReleasePath) + std::string(name);
}

// The second run happens only if the program was the manager's own copy, the error is not one
// about the post itself, and the last check is more than an hour old. With a check 30 minutes ago
// the first error is returned; with one two hours ago the copy is reinstalled and run again. If
// that installation fails, the caller still gets the error of the first run.
Result<std::string> YtDlp::Extrair(const Context& ctx, const std::string& link) {
  auto program = localizar(ctx);
  if (!program) return std::unexpected(program.error());
  atualizarSeVelho(*program);
  auto out = rodar(ctx, *program, link);
  if (out || *program != proprio().string() || !valeTentarDeNovo(out.error())) return out;
  if (!podeAtualizar(kRetryAge)) return out;
  if (Status installed = instalar(ctx); !installed) return out;
  return rodar(ctx, proprio().string(), link);
}

// Tries the bundled program, then the manager's own copy, then a fresh installation, and the
// system's program only when that installation fails. The first use can therefore wait for a
// download, within the limits of ctx.
Result<std::string> YtDlp::localizar(const Context& ctx) {
  if (std::string shipped = junto(); !shipped.empty()) return shipped;
  const fs::path own = proprio();
  std::error_code ec;
  // A folder or anything else in the copy's place is no copy; installing replaces it.
  if (fs::is_regular_file(own, ec)) return own.string();
  Status installed = instalar(ctx);
  if (installed) return own.string();
  if (std::string system = sistema(); !system.empty()) {
    MOXEL_LOG("yt-dlp: não deu para baixar ({}); usando o do sistema", installed.error().Text());
    return system;
  }
  return Fail(WrapText(installed.error(), fmt::format("{}: {}", texts::kSemSuporteRedesSociais,
                                                      installed.error().Text())));
}

// Gives no time when the file cannot be examined, which the two callers treat as never checked.
std::optional<SysClock::time_point> YtDlp::TempoDaCopia() const {
  struct stat st {};
  if (::stat(proprio().c_str(), &st) != 0) return std::nullopt;
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Only asks; unlike ReservarAtualizacao it does not move the time forward. The file's time is used
// just until verificado_ has a value, and from then on the one in memory counts.
bool YtDlp::podeAtualizar(SysClock::duration span) {
  // The file is read before taking mu_, which never waits on the disk.
  const std::optional<SysClock::time_point> mtime = TempoDaCopia();
  std::lock_guard lock(mu_);
  if (!verificado_) verificado_ = mtime;
  return !verificado_ || SysClock::now() - *verificado_ > span;
}

// The test and the new time share one lock, so two callers cannot both be told to update. With a
// span of 72 hours, a check 71 hours ago gives false, while one 73 hours ago gives true and
// becomes "now".
bool YtDlp::ReservarAtualizacao(SysClock::duration span) {
  const std::optional<SysClock::time_point> mtime = TempoDaCopia();
  std::lock_guard lock(mu_);
  if (!verificado_) verificado_ = mtime;
  const SysClock::time_point now = SysClock::now();
  if (verificado_ && now - *verificado_ <= span) return false;
  // Set before the update runs, so a failed update also waits out the span before the background
  // one is tried again.
  verificado_ = now;
  return true;
}

// Updates just the manager's own copy; a bundled or system program is left alone. The download
// runs on its own thread, so the request goes on with the current copy.
void YtDlp::atualizarSeVelho(const std::string& path) {
  if (path != proprio().string()) return;
  std::lock_guard lock(task_mu_);
  if (closed_) return;
  if (task_.joinable()) {
    // One update at a time; a finished one is joined before the next.
    if (!task_done_->load()) return;
    task_.join();
  }
  if (!ReservarAtualizacao(kUpdateAge)) return;
  // Each task gets a new flag, shared with its thread. Storing true is the thread's last step, so
  // joining a task whose flag is set takes next to no time.
  auto done = std::make_shared<std::atomic<bool>>(false);
  task_done_ = done;
  // Its own limit, under the manager's context, never the request's.
  Context update = Context::WithTimeout(ctx_, kUpdateTimeout);
  // The thread uses this, which stays valid because Close joins it before the members are
  // destroyed.
  task_ = std::jthread([this, update, done] {
    if (Status installed = instalar(update); !installed) {
      MOXEL_LOG("yt-dlp: atualização falhou: {}", installed.error().Text());
    }
    done->store(true);
  });
}

// Records the check both in the file and in memory. instalar also calls it when the copy already
// matches the release, so finding nothing new counts as a check.
Status YtDlp::ativar(const fs::path& path) {
  const SysClock::time_point now = SysClock::now();
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // timespec wants the part below a second on its own: 12.5 seconds becomes 12 and 500000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const timespec when{static_cast<time_t>(secs.count()), static_cast<long>(nanos.count())};
  // utimensat takes the access time first and the modification time second.
  const std::array<timespec, 2> times{when, when};
  // The copy's modification time carries the schedule across restarts; failing to set it only
  // means an earlier check.
  (void)::utimensat(AT_FDCWD, path.c_str(), times.data(), 0);
  std::lock_guard lock(mu_);
  verificado_ = now;
  return {};
}

Result<std::string> YtDlp::baixarPequeno(const Context& ctx, const std::string& url) {
  http::Request request;
  request.url = url;
  request.max_body = kYtDlpSumsCap;
  request.overflow = http::Overflow::kKeepFirst;
  auto response = client_.Do(ctx, std::move(request));
  if (!response) return std::unexpected(response.error());
  // Without this test the text of an error page would be read as a checksum list.
  if (response->status != 200) {
    return Fail(fmt::format(texts::kGithubRespondeu, response->status));
  }
  return std::move(response->body);
}

// The caller keeps ownership of fd, and digest is set only on success. After a failure the file
// may hold part of the data, which instalar removes.
Status YtDlp::BaixarAsset(const Context& ctx, int fd, std::string& digest) {
  DigestCtx md = NewSha256();
  if (md == nullptr) return Fail(std::string(texts::kSha256Indisponivel));
  int64_t written = 0;
  const int64_t cap = max_asset;
  http::Request request;
  request.url = ReleaseUrl(asset);
  // The digest covers exactly the bytes that reached the file.
  request.sink = [&](std::string_view chunk) -> Status {
    // Tested before writing, so the file cannot grow past the cap: with a cap of 100 and 90
    // written, a chunk of 20 is refused and the file stays at 90.
    if (written + static_cast<int64_t>(chunk.size()) > cap) {
      return Fail(kAssetTooBig, fmt::format(texts::kYtdlpPassouDe, cap));
    }
    if (Status wrote = WriteAll(fd, chunk); !wrote) return wrote;
    if (EVP_DigestUpdate(md.get(), chunk.data(), chunk.size()) != 1) {
      return Fail(std::string(texts::kSha256Falhou));
    }
    written += static_cast<int64_t>(chunk.size());
    return {};
  };
  auto response = client_.Do(ctx, std::move(request));
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return Fail(fmt::format(texts::kGithubRespondeuAoBaixar, response->status));
  }
  digest = HexDigest(md.get());
  return {};
}

// Fetches the checksum list first, which lets an up-to-date copy skip the large download.
// Otherwise the asset goes to a temporary file, is synced and compared, and only then made
// executable and renamed into place, so a failure before the rename leaves the current copy as it
// was.
Status YtDlp::instalar(const Context& ctx) {
  InstallGate& gate = TheInstallGate();
  if (Status held = gate.Acquire(ctx); !held) return held;
  ScopeExit release([&gate] { gate.Release(); });

  auto sums = baixarPequeno(ctx, ReleaseUrl(kSums));
  if (!sums) return std::unexpected(sums.error());
  const std::string expected = ExpectedDigest(*sums, asset);
  // A SHA-256 digest is 64 hex digits; an asset that is not listed gives "" and stops here.
  if (expected.size() != 64) return Fail(fmt::format(texts::kReleaseNaoLista, asset));

  const fs::path own = proprio();
  // A missing or unreadable copy hashes to "", which differs from any 64-character digest and so
  // leads to a download.
  if (hashArquivo(own) == expected) return ativar(own);

  if (Status made = MakeDirs(pasta, 0755); !made) return made;
  // The temporary file is in the destination's folder because rename cannot cross file systems.
  std::string temp = (pasta / ".yt-dlp-XXXXXX").string();
  // mkstemp creates it 0600: nothing can run it before its digest has matched.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(ErrnoError(fmt::format(texts::kCriarTemporarioEm, pasta.string())));
  }
  bool open = true;
  // Declared after the gate's guard, so it runs first and the file is gone before another
  // installation can start. After a successful rename the temporary name no longer exists and
  // unlink does nothing.
  ScopeExit cleanup([&] {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
  });

  std::string digest;
  if (Status got = BaixarAsset(ctx, fd, digest); !got) {
    if (IsKind(got.error(), kAssetTooBig)) return Fail(std::string(kMismatch));
    return got;
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd) != 0) return std::unexpected(ErrnoError("fsync " + temp));
  // Cleared before close because Linux frees the descriptor even when close reports an error;
  // closing it again could hit a file another thread has just opened.
  open = false;
  if (::close(fd) != 0) return std::unexpected(ErrnoError("fechar " + temp));
  if (digest != expected) return Fail(std::string(kMismatch));

  if (::chmod(temp.c_str(), 0755) != 0) return std::unexpected(ErrnoError("chmod " + temp));
  if (Status moved = trocarArquivo(temp, own); !moved) return moved;
  if (Status synced = SyncFolder(pasta); !synced) return synced;
  MOXEL_LOG("yt-dlp: instalado {} em {}", asset, own.string());
  return ativar(own);
}

Result<std::string> rodarExec(const Context& ctx, const std::string& program,
                              const std::string& link, size_t max_json) {
  // Each '/' in the format text separates a fallback, tried from left to right, and '+' joins a
  // video with an audio stream. The "--" ends the options, so a link that starts with '-' is still
  // taken as a link.
  ProcessOptions options(
      {program, "-J", "--no-playlist", "--ignore-no-formats-error", "--no-warnings",
       "--no-progress", "--no-config", "--no-cache-dir", "-f",
       "bv[ext=mp4][vcodec^=avc1][protocol^=http][protocol!*=dash]+ba[acodec^=mp4a][protocol^="
       "http][protocol!*=dash]/b[ext=mp4][protocol^=http][protocol!*=dash]/bv[ext=mp4][protocol^="
       "http][protocol!*=dash]+ba[acodec^=mp4a][protocol^=http][protocol!*=dash]/"
       "b[protocol^=http][protocol!*=dash]",
       "-S", "vcodec:h264,res:1080,acodec:aac", "--", link},
      max_json, kYtDlpStderrTail);
  auto run = RunProcess(ctx, options);
  if (!run) {
    // When the context has ended, its error is returned in place of the process's, so a cancelled
    // request is not reported as a yt-dlp failure.
    if (Status done = ctx.Err(); !done) return std::unexpected(done.error());
    return Fail(ultimoErro("", run.error().Text()));
  }
  // JSON cut off at the cap would be unusable, so this comes before the exit status and gets a
  // message of its own.
  if (run->out_overflow) {
    return Fail(fmt::format(texts::kRespostaYtdlpPassouDe, max_json));
  }
  if (!run->Succeeded()) {
    if (Status done = ctx.Err(); !done) return std::unexpected(done.error());
    return Fail(ultimoErro(run->err, RunErrorText(*run)));
  }
  return std::move(run->out);
}

// Takes the last "ERROR:" line, or the whole text when there is none, and falls back to run_error
// when nothing is left. "ERROR: [youtube] abc: Video unavailable; please report this issue" first
// loses the prefix, then the text from the semicolon on, then "[youtube] abc: ", and ends as
// "Video unavailable".
std::string ultimoErro(std::string_view text, const std::optional<std::string>& run_error) {
  std::string found;
  bool any = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // An overlong line ends the scan, and an error found before it is kept.
    if (line.size() > kErrorLineMax) break;
    const std::string_view trimmed = TrimSpace(line);
    if (trimmed.starts_with("ERROR:")) {
      found = std::string(TrimSpace(trimmed.substr(6)));
      any = true;
    }
  }
  if (!any) found = std::string(TrimSpace(text));
  if (found.empty()) {
    return run_error ? "yt-dlp: " + *run_error : std::string(texts::kYtdlpFalhouSemMotivo);
  }
  // Requiring cut > 0 keeps a message that starts with this phrase from becoming empty.
  if (const size_t cut = found.find("; please report this issue");
      cut != std::string::npos && cut > 0) {
    found.resize(cut);
  }
  if (found.starts_with("[")) {
    if (const size_t bracket = found.find("] "); bracket != std::string::npos) {
      if (const size_t colon = found.find(": ", bracket + 2); colon != std::string::npos) {
        found.erase(0, colon + 2);
      }
    }
  }
  if (found.size() > kErrorTextMax) found.resize(kErrorTextMax);
  return found;
}

// False when the lowered text contains one of these words, which point to the post and not the
// program, so a newer yt-dlp would not help: "Video unavailable" contains "unavailable" and is not
// retried.
bool valeTentarDeNovo(const Error& err) {
  static constexpr std::string_view kDoPost[] = {"private", "login",       "logged-in",
                                                 "removed", "unavailable", "does not exist",
                                                 "blocked", "404",         "no video"};
  const std::string text = LowerAscii(err.Text());
  return std::none_of(std::begin(kDoPost), std::end(kDoPost),
                      [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// One rename is normally enough and replaces the old file in a single step. The longer way is for
// a destination that rename refuses to replace, such as a folder: it is first moved aside to the
// same name with ".velho".
Status trocarArquivo(const fs::path& novo, const fs::path& destino) {
  if (::rename(novo.c_str(), destino.c_str()) == 0) return {};
  const fs::path velho = destino.string() + ".velho";
  std::error_code ignored;
  fs::remove(velho, ignored);
  // ENOENT means there was nothing to move aside, so the new file can still go in.
  if (::rename(destino.c_str(), velho.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(ErrnoError("mover " + destino.string()));
  }
  if (::rename(novo.c_str(), destino.c_str()) != 0) {
    return std::unexpected(ErrnoError("mover " + novo.string()));
  }
  return {};
}

// Accepts lines of exactly two fields, a digest and a name equal to the whole asset name, so a
// longer name that merely contains it is passed over. If the name appears twice, the last line
// wins. The digest is lowered to compare equal with HexDigest's output.
std::string ExpectedDigest(std::string_view sums, std::string_view asset) {
  std::string found;
  size_t start = 0;
  // start may equal the size, which gives one last empty line with no fields; start then moves
  // past the size and the loop ends.
  while (start <= sums.size()) {
    size_t end = sums.find('\n', start);
    if (end == std::string_view::npos) end = sums.size();
    const std::string_view line = sums.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])) != 0) ++at;
      size_t stop = at;
      while (stop < line.size() && std::isspace(static_cast<unsigned char>(line[stop])) == 0) {
        ++stop;
      }
      if (stop > at) fields.push_back(line.substr(at, stop - at));
      at = stop;
    }
    if (fields.size() == 2 && fields[1] == asset) found = LowerAscii(fields[0]);
  }
  return found;
}

// Gives "" when the file cannot be opened or read, or when hashing fails. The file is read in
// blocks, so its size does not affect memory use.
std::string hashArquivo(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ScopeExit close_fd([fd] { ::close(fd); });
  DigestCtx md = NewSha256();
  if (md == nullptr) return {};
  std::vector<char> block(kHashBlock);
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(md.get(), block.data(), static_cast<size_t>(n)) != 1) return {};
  }
  return HexDigest(md.get());
}

// Looks for either spelling of the name in the bundled folders; "" tells localizar to go on to the
// manager's own copy.
std::string ytdlpJunto() {
  auto found = extbin::FindIn(extbin::BundledDirs(), {"yt-dlp", "yt_dlp"}, "");
  return found ? *found : std::string();
}

std::string ytdlpSistema() {
  auto found = extbin::FindOnPath("yt-dlp");
  return found ? *found : std::string();
}

std::shared_ptr<YtDlp> UsarYtDlp(const fs::path& data_dir, YtDlpOptions options) {
  auto manager = std::make_shared<YtDlp>(data_dir, std::move(options));
  Registrar(manager);
  return manager;
}

}  // namespace moxel::social
