/*
 * Turns a video address and an audio address into one MP4, step by step on the calling thread.
 * RunMidia derives the part paths and hands them to Midia, which fetches the audio, then the
 * video, reserves the final name, joins, syncs and removes the parts. A part's bare name on disk
 * is the record that it is complete, so a resumed job skips finished downloads. While the audio is
 * fetched, a second thread mirrors its counters into the job's own.
 */
#include "nativedl/media.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/filename.h"
#include "base/files.h"
#include "base/http/redact.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "mp4mux/mp4mux.h"
#include "nativedl/naming.h"

namespace moxel::nativedl {

namespace {

constexpr size_t kMaxNameBytes = 255;
// The longest derived name is the video part's control file in the atomic writer's temporary
// form: ".<base>.<gid>.video.baixando.moxel.<12 hex>.tmp".
constexpr size_t kDerivedBytes = 56;

// Copies the audio sub-job's progress into the main job every 300 ms, and once more when
// stopped, so the job shows the audio part's final figures.
class Espelho {
 public:
  // Holds references, so env and the three atomics must outlive the object; Midia declares the
  // atomics first, and they are destroyed last.
  Espelho(const MediaEnv& env, const std::atomic<int64_t>& total, const std::atomic<int64_t>& done,
          const std::atomic<int32_t>& conns)
      : env_(env), total_(total), done_(done), conns_(conns) {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (!stop.stop_requested()) {
        Copy();
        // The predicate is constantly false, so the wait ends at the 300 ms timeout or at once on
        // a stop request.
        cv.wait_for(lock, stop, std::chrono::milliseconds(300), [] { return false; });
      }
    });
  }
  Espelho(const Espelho&) = delete;
  Espelho& operator=(const Espelho&) = delete;
  ~Espelho() { Stop(); }

  // A second call, such as the destructor's, finds no joinable thread and returns. The last copy
  // comes after the join, so Copy never runs on two threads at once.
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
    Copy();
  }

 private:
  void Copy() {
    env_.set_total(total_.load());
    env_.video.done_bytes->store(done_.load());
    env_.video.conns->store(conns_.load());
  }
  const MediaEnv& env_;
  const std::atomic<int64_t>& total_;
  const std::atomic<int64_t>& done_;
  const std::atomic<int32_t>& conns_;
  std::jthread thread_;
};

// Downloads under "<part>.baixando" and renames only after success. The rename is atomic within
// the folder, so the bare name never stands for a half-written part.
Status BaixarParte(const TransferEnv& env, const Context& ctx, const std::string& folder,
                   const std::string& part) {
  const std::string loading = part + ".baixando";
  if (Status got = RunHttp(env, ctx, folder, loading); !got) return got;
  if (::rename(loading.c_str(), part.c_str()) != 0) {
    return Fail(ErrnoError(fmt::format("rename {}", loading)));
  }
  return {};
}

void Record(const Options* opts, const std::string& path, std::string_view event) {
  if (opts->FileHooks && opts->FileHooks->record) opts->FileHooks->record(path, event);
}

// Flushes the file's data, then the folder, because syncing a new file does not make its directory
// entry durable. errno is saved before close, which may overwrite it.
Status SyncJoined(const std::string& joined, const std::string& folder) {
  int fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(fmt::format("open {}", joined)));
  int rc = ::fdatasync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrnoError(fmt::format("fdatasync {}", joined), err));
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(ErrnoError(fmt::format("open {}", folder)));
  rc = ::fsync(dir);
  err = errno;
  ::close(dir);
  if (rc != 0) return Fail(ErrnoError(fmt::format("fsync {}", folder), err));
  return {};
}

Status Midia(const MediaEnv& env, const Context& ctx, const std::array<std::string, 6>& parts) {
  const std::string& audio_part = parts[0];
  const std::string& video_part = parts[3];
  const Options* opts = env.video.opts;

  // Checked before any request, so an unusable audio address costs no download.
  if (!IsWebAddress(env.audio_uri)) {
    return Fail(Wrap(Error(UnsupportedAddress(env.audio_uri)), texts::kTrilhaAudio));
  }
  if (::access(audio_part.c_str(), F_OK) != 0) {
    std::atomic<int64_t> total{0}, done{0};
    std::atomic<int32_t> conns{0};
    TransferEnv sub;
    sub.opts = opts;
    sub.uri = env.audio_uri;
    sub.out = env.out;
    sub.header_option = [header = env.audio_header] { return header; };
    // The audio part's path is dropped, so the job does not show it as its own file; an unknown
    // length (0 or less) leaves the mirrored total as it was.
    sub.set_path = [&total](const std::string&, int64_t t) {
      if (t > 0) total.store(t);
    };
    sub.done_bytes = &done;
    sub.conns = &conns;
    Espelho espelho(env, total, done, conns);
    Status got = BaixarParte(sub, ctx, env.folder, audio_part);
    espelho.Stop();
    if (!got) return FailWrap(got.error(), texts::kTrilhaAudio);
  }
  if (::access(video_part.c_str(), F_OK) != 0) {
    if (Status got = BaixarParte(env.video, ctx, env.folder, video_part); !got) return got;
  }

  // Reserved once both parts are complete. The file is created empty here, so a failed join has to
  // delete it or the name would stay taken.
  auto joined = ReserveFile(env.folder, MediaBase(env.out));
  if (!joined) return Fail(joined.error());
  Status made = opts->JoinHook ? opts->JoinHook(ctx, video_part, audio_part, *joined)
                               : mp4mux::Juntar(ctx, video_part, audio_part, *joined);
  if (!made) {
    ::unlink(joined->c_str());
    return FailWrap(made.error(), texts::kNaoJuntouMidia);
  }
  // The parts go only once the joined file is on stable storage.
  if (Status synced = SyncJoined(*joined, env.folder); !synced) return synced;
  Record(opts, *joined, "sync");
  // Tries all six names; unlink fails for those that do not exist, and only real removals are
  // recorded.
  for (const auto& p : parts) {
    if (::unlink(p.c_str()) == 0) Record(opts, p, "remove");
  }
  struct stat st;
  if (::stat(joined->c_str(), &st) != 0) return Fail(ErrnoError(fmt::format("stat {}", *joined)));
  env.video.set_path(*joined, st.st_size);
  env.set_total(st.st_size);
  env.video.done_bytes->store(st.st_size);
  return {};
}

}  // namespace

bool IsWebAddress(std::string_view uri) {
  const std::string lower = LowerAscii(TrimAscii(uri));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::string UnsupportedAddress(std::string_view uri) {
  return fmt::format(texts::kEnderecoNaoSuportado, http::RedactURL(uri));
}

std::string MediaBase(std::string_view out) {
  std::string base = SafeBase(SafeName(out));
  if (base.empty()) base = "video.mp4";
  constexpr size_t kLimit = kMaxNameBytes - kDerivedBytes;
  if (base.size() <= kLimit) return base;
  std::string ext;
  // A dot at position 0 starts a hidden file's name, not an extension.
  if (const size_t dot = base.find_last_of('.'); dot != std::string::npos && dot > 0) {
    ext = base.substr(dot);
  }
  // kLimit is 255 - 56 = 199, so an extension over 99 bytes is given up and cut like the rest of
  // the name. With ".mp4" the stem keeps at most 195 bytes.
  if (ext.size() > kLimit / 2) ext.clear();
  return CutUtf8(std::string_view(base).substr(0, base.size() - ext.size()), kLimit - ext.size()) +
         ext;
}

// Midia relies on this order: index 0 is the finished audio, index 3 the finished video. The gid
// keeps jobs with the same title apart.
std::array<std::string, 6> MediaPartPaths(const std::string& folder, const std::string& base,
                                          const std::string& gid) {
  const std::string stem = (std::filesystem::path(folder) / (base + "." + gid)).string();
  return {stem + ".audio", stem + ".audio.baixando", stem + ".audio.baixando.moxel",
          stem + ".video", stem + ".video.baixando", stem + ".video.baixando.moxel"};
}

// The paths depend only on folder, out and gid, so a resumed job finds the parts of its earlier
// run.
Status RunMidia(const MediaEnv& env, const Context& ctx) {
  const auto parts = MediaPartPaths(env.folder, MediaBase(env.out), env.gid);
  Status outcome = Midia(env, ctx, parts);
  // A failed job never restarts by itself, so its parts would stay for ever; a pause or
  // shutdown keeps them for the resume.
  if (!outcome && !ctx.Done()) {
    for (const auto& p : parts) ::unlink(p.c_str());
  }
  return outcome;
}

}  // namespace moxel::nativedl
