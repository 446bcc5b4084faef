/*
 * Runs a queue of downloads: callers add and steer jobs, one scheduler thread starts them, and
 * each run has its own thread. A job goes from waiting to active in ScheduleLocked, is carried out
 * by Run, and gets its final state in Finish; pausing, removing and closing set the new state
 * first, then cancel the run and wait for it. The job table, the queue order and the job fields
 * that are not atomic are guarded by mu_, which must be free while waiting for a run, because
 * Finish takes it. The whole state is saved to a session file, from which the next engine restores
 * its queue.
 */
#include "nativedl/engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "megacrypt/megacrypt.h"
#include "nativedl/job.h"
#include "nativedl/media.h"
#include "nativedl/smb_job.h"
#include "nativedl/transfer.h"

namespace moxel::nativedl {

namespace {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

// Finished jobs beyond this number are dropped, oldest first, when WriteSession next runs.
constexpr size_t kKeptFinished = 200;
constexpr auto kSaveEvery = std::chrono::seconds(5);
constexpr std::string_view kClosedText = texts::kMotorFechado;
constexpr std::string_view kDuplicateTorrentText = texts::kTorrentJaNaFila;

std::string NotFound(const std::string& gid) { return fmt::format(texts::kGidNaoEncontrado, gid); }

bool IsWaitingOrPaused(const std::string& status) {
  return status == aria2::kStateWaiting || status == aria2::kStatePaused;
}

// A missing key and an empty value look the same to callers, so an option set to an empty string
// falls back to the default just as an absent one does.
std::string OptionOf(const aria2::OptionMap& opts, std::string_view key) {
  auto it = opts.find(std::string(key));
  return it == opts.end() ? std::string() : it->second;
}

}  // namespace

Engine::Engine(Options options) : opts_(std::move(options)), ctx_(Context::Background()) {}

Result<std::unique_ptr<Engine>> Engine::New(Options options) {
  if (options.Dir.empty()) return Fail("nativedl: Dir vazio");
  if (options.MaxConcurrent <= 0) options.MaxConcurrent = 3;
  if (options.MaxConnections <= 0) options.MaxConnections = 4;
  // 8 << 20 is 8388608 bytes, or 8 MiB.
  if (options.MinSplitSize <= 0) options.MinSplitSize = int64_t{8} << 20;
  if (options.UserAgent.empty()) options.UserAgent = std::string(kDefaultUserAgent);
  if (options.IdleTimeout.count() <= 0) options.IdleTimeout = std::chrono::seconds(30);
  if (!options.Transport.address_policy) {
    options.Transport.address_policy = DefaultAddressPolicy();
  }
  std::error_code ec;
  fs::path dir = fs::absolute(options.Dir, ec);
  if (ec) return Fail(fmt::format("nativedl: Dir {}: {}", options.Dir, ec.message()));
  // The folder is made absolute once, so a later change of the working directory does not move
  // downloads that rely on this default.
  options.Dir = dir.lexically_normal().string();
  if (Status made = MakeDirs(options.Dir, 0755); !made) return std::unexpected(made.error());

  std::unique_ptr<Engine> engine(new Engine(std::move(options)));
  engine->ctx_ = Context::WithCancel(Context::Background());
  // An unreadable session must not keep the engine from starting. LoadSession may have filled part
  // of the tables before it failed, so all three pieces of state are reset together.
  if (Status loaded = engine->LoadSession(); !loaded) {
    MOXEL_LOG("nativedl: sessão ignorada: {}", loaded.error().Text());
    std::lock_guard lock(engine->mu_);
    engine->jobs_.clear();
    engine->order_.clear();
    engine->stop_seq_ = 0;
  }
  Engine* self = engine.get();
  // The thread starts last, when the restored queue is complete; from here on it may start jobs at
  // any moment.
  engine->scheduler_ = std::jthread([self](std::stop_token stop) { self->Loop(stop); });
  return engine;
}

Engine::~Engine() { (void)Close(); }

Status Engine::Close() {
  bool first = false;
  // Only the first call does the shutdown. Later calls, such as the destructor's after an explicit
  // Close, return success at once, so the result of the final save reaches the first caller alone.
  std::call_once(close_once_, [&] { first = true; });
  if (!first) return {};

  std::vector<std::shared_ptr<Task>> stopping;
  {
    std::lock_guard lock(mu_);
    // From here ScheduleLocked starts nothing new. Active jobs go back to waiting before they are
    // cancelled, so that Finish does not turn the cancellation into an error and the saved session
    // resumes them at the next start.
    closed_ = true;
    for (const std::string& gid : order_) {
      auto& job = jobs_.at(gid);
      if (job->status == aria2::kStateActive) {
        job->status = std::string(aria2::kStateWaiting);
        job->speed = 0;
        if (job->task) stopping.push_back(job->task);
      }
    }
  }
  // The wait happens without mu_, which every ending run needs in Finish.
  for (const auto& task : stopping) {
    task->ctx.Cancel();
    task->Wait();
  }
  ctx_.Cancel();
  scheduler_.request_stop();
  Kick();
  // The scheduler must be gone before running_ is taken over, since it also joins these threads
  // and edits that list.
  if (scheduler_.joinable()) scheduler_.join();
  std::vector<std::shared_ptr<Job>> running;
  {
    std::lock_guard lock(mu_);
    running.swap(running_);
  }
  for (const auto& job : running) {
    if (job->task && job->task->thread.joinable()) job->task->thread.join();
  }
  std::shared_ptr<BtClient> client;
  {
    std::lock_guard lock(bt_mu_);
    client.swap(bt_);
  }
  // The last reference: the library's session shuts down here, after every torrent run ended.
  client.reset();
  // The last save comes after all runs have ended, so it records their final byte counts and
  // states.
  close_status_ = WriteSession();
  return close_status_;
}

bool Engine::Has(const std::string& gid) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(gid);
}

bool Engine::QueuedTorrentLocked(const std::string& info_hash) const {
  for (const std::string& gid : order_) {
    const Job& job = *jobs_.at(gid);
    // A torrent that has finished, failed or been removed does not block the same torrent from
    // being added again.
    if (job.bt != nullptr && job.bt->info_hash == info_hash &&
        (job.status == aria2::kStateActive || IsWaitingOrPaused(job.status))) {
      return true;
    }
  }
  return false;
}

Result<std::string> Engine::AddTorrent(const Context&, const std::string& torrent_base64,
                                       const aria2::OptionMap& options) {
  auto bytes = DecodeBase64(torrent_base64);
  if (!bytes) return FailWrap(bytes, texts::kTorrentInvalido);
  std::string folder = OptionOf(options, aria2::kOptDir);
  if (folder.empty()) folder = opts_.Dir;
  std::error_code ec;
  folder = fs::absolute(folder, ec).lexically_normal().string();
  if (ec) return Fail(fmt::format(texts::kPastaComErro, folder, ec.message()));
  auto facts = ReadTorrent(*bytes, folder);
  if (!facts) return FailWrap(facts, texts::kTorrentInvalido);
  {
    // This early check keeps a duplicate or a closed engine from creating the folder and the
    // .torrent file. It cannot decide alone, as mu_ is released for the disk work that follows.
    std::lock_guard lock(mu_);
    if (closed_) return Fail(std::string(kClosedText));
    if (QueuedTorrentLocked(facts->info_hash)) return Fail(std::string(kDuplicateTorrentText));
  }
  if (Status made = MakeDirs(folder, 0755); !made) return std::unexpected(made.error());
  const std::string meta_path = (fs::path(folder) / (facts->info_hash + ".torrent")).string();
  if (Status written = WriteFileAtomic(meta_path, *bytes); !written) {
    return std::unexpected(written.error());
  }

  auto job = std::make_shared<Job>();
  job->uri = facts->magnet;
  job->opts = options;
  // The resolved folder and the path of the stored .torrent go into the options, because
  // LoadSession rebuilds the torrent part from them after a restart. They must be in place before
  // NewBt reads the options.
  job->opts[std::string(aria2::kOptDir)] = folder;
  job->opts[std::string(aria2::kOptTorrent)] = meta_path;
  job->opts.erase(std::string(aria2::kOptBtMetadataOnly));
  job->bt = NewBt(job->opts);
  job->bt->meta_path = meta_path;
  // SetInfo takes over the facts, so facts->magnet has to be read before this line, and the
  // selected length can only be asked for after it.
  SetInfo(*job->bt, std::move(*facts));
  job->total = job->bt->SelectedLength();
  job->status = OptionOf(options, aria2::kOptPause) == aria2::kOptTrue
                    ? std::string(aria2::kStatePaused)
                    : std::string(aria2::kStateWaiting);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(std::string(kClosedText));
    // Two callers may have raced past the first check with the same torrent.
    if (QueuedTorrentLocked(job->bt->info_hash)) return Fail(std::string(kDuplicateTorrentText));
    job->gid = NewGidLocked();
    jobs_[job->gid] = job;
    order_.push_back(job->gid);
  }
  Kick();
  return job->gid;
}

Result<std::string> Engine::AddURI(const Context&, const std::string& uri,
                                   const aria2::OptionMap& options) {
  const std::string lower = LowerAscii(TrimAscii(uri));
  if (!lower.starts_with("magnet:") && !lower.starts_with("http://") &&
      !lower.starts_with("https://") && !lower.starts_with("smb://")) {
    return Fail(UnsupportedAddress(uri));
  }
  auto job = std::make_shared<Job>();
  job->uri = uri;
  // A password in a share link is saved as the host's credential (or dropped) before the job
  // exists, so that neither the session file nor any status record ever holds it.
  if (lower.starts_with("smb://")) {
    auto target = smbfs::Parse(uri);
    if (!target) return std::unexpected(target.error());
    if (!target->Pass.empty()) {
      if (opts_.Smb) {
        auto normalized = opts_.Smb->Normalize(uri);
        if (!normalized) return std::unexpected(normalized.error());
        job->uri = *normalized;
      } else {
        job->uri = target->URL();
      }
    }
  }
  job->opts = options;
  if (lower.starts_with("magnet:")) job->bt = NewBt(job->opts);
  job->status = OptionOf(options, aria2::kOptPause) == aria2::kOptTrue
                    ? std::string(aria2::kStatePaused)
                    : std::string(aria2::kStateWaiting);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(std::string(kClosedText));
    job->gid = NewGidLocked();
    jobs_[job->gid] = job;
    order_.push_back(job->gid);
  }
  Kick();
  return job->gid;
}

Status Engine::ChangeOption(const Context&, const std::string& gid,
                            const aria2::OptionMap& options) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(gid);
  if (it == jobs_.end()) return Fail(NotFound(gid));
  // Given keys overwrite, others stay. A run in progress copied its folder, output name and keys
  // when it began, so changes to those take effect at the next run; the header option is read anew
  // through the callback that JobTransfer sets.
  for (const auto& [key, value] : options) it->second->opts[key] = value;
  return {};
}

Status Engine::ForceRemove(const Context&, const std::string& gid) { return RemoveJob(gid); }

Result<aria2::GlobalStat> Engine::GetGlobalStat(const Context&) {
  aria2::GlobalStat stat;
  std::lock_guard lock(mu_);
  for (const auto& [gid, job] : jobs_) {
    if (job->status == aria2::kStateActive) {
      ++stat.NumActive;
      stat.DownloadSpeed += job->speed;
    } else if (IsWaitingOrPaused(job->status)) {
      ++stat.NumWaiting;
    } else {
      // Whatever is neither active, waiting nor paused counts as stopped.
      ++stat.NumStopped;
    }
  }
  return stat;
}

Status Engine::Pause(const Context&, const std::string& gid) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(gid);
    if (it == jobs_.end()) return Fail(NotFound(gid));
    Job& job = *it->second;
    if (job.status != aria2::kStateWaiting && job.status != aria2::kStateActive) {
      return Fail(fmt::format(texts::kGidNaoPausavel, gid, job.status));
    }
    // A waiting job may still hold the task of an earlier run, so the task is taken only from an
    // active one. The state changes before the cancellation: Finish would otherwise see an active
    // job with a failed outcome and mark it as an error.
    if (job.status == aria2::kStateActive) task = job.task;
    job.status = std::string(aria2::kStatePaused);
    job.speed = 0;
  }
  if (task) {
    task->ctx.Cancel();
    // Once Wait returns, Finish has run and the transfer no longer writes, so the save below
    // records the final byte count.
    task->Wait();
  }
  (void)WriteSession();
  return {};
}

Status Engine::Ping(const Context&) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(std::string(kClosedText));
  return {};
}

Status Engine::Remove(const Context&, const std::string& gid) { return RemoveJob(gid); }

Status Engine::RemoveJob(const std::string& gid) {
  std::shared_ptr<Task> task;
  std::string path;
  std::string media_folder;
  std::string media_out;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(gid);
    if (it == jobs_.end()) return Fail(NotFound(gid));
    Job& job = *it->second;
    // Media jobs are recognised by their audio option. Folder and name are copied now, while mu_
    // is held, and used after the run has ended.
    if (!OptionOf(job.opts, aria2::kOptAudio).empty()) {
      media_folder = OptionOf(job.opts, aria2::kOptDir);
      if (media_folder.empty()) media_folder = opts_.Dir;
      media_out = OptionOf(job.opts, aria2::kOptOut);
    }
    if (aria2::IsFinishedState(job.status)) {
      return Fail(fmt::format(texts::kGidJaTerminou, gid, job.status));
    }
    if (job.status == aria2::kStateActive) task = job.task;
    // The record stays in jobs_ with its new state and only leaves the queue, so its status can
    // still be asked for by gid.
    job.status = std::string(aria2::kStateRemoved);
    job.speed = 0;
    MarkStoppedLocked(job);
    DropFromOrderLocked(gid);
  }
  if (task) {
    // Files are deleted only after the run has ended; a live transfer could write its control file
    // again after the unlink.
    task->ctx.Cancel();
    task->Wait();
  }
  std::string part_file;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(gid);
    // The job is looked up again because mu_ was free meanwhile: WriteSession may have trimmed the
    // record, and the run may have stored its path only after the first look.
    const Job* job = it == jobs_.end() ? nullptr : it->second.get();
    if (job != nullptr) path = job->path;
    // A run drops the library's part file itself; a job removed while waiting or paused still has
    // the one its last run kept.
    if (!task && job != nullptr && job->bt != nullptr && !job->bt->part_file.empty()) {
      std::string folder = OptionOf(job->opts, aria2::kOptDir);
      if (folder.empty()) folder = opts_.Dir;
      part_file = (fs::path(folder) / job->bt->part_file).string();
    }
  }
  if (!path.empty()) ::unlink((path + ".moxel").c_str());
  if (!part_file.empty()) ::unlink(part_file.c_str());
  // Only the engine knows a media job's part names; nothing else would ever remove them.
  if (!media_folder.empty()) {
    std::error_code ec;
    // The folder is resolved the same way as in Run, so both arrive at the same part names.
    const std::string folder = fs::absolute(media_folder, ec).lexically_normal().string();
    for (const auto& part : MediaPartPaths(folder, MediaBase(media_out), gid)) {
      ::unlink(part.c_str());
    }
  }
  (void)WriteSession();
  Kick();
  return {};
}

Status Engine::SaveSession(const Context&) { return WriteSession(); }

Result<std::vector<aria2::DownloadStatus>> Engine::TellActive(const Context&) {
  std::vector<aria2::DownloadStatus> out;
  std::lock_guard lock(mu_);
  for (const std::string& gid : order_) {
    const Job& job = *jobs_.at(gid);
    if (job.status == aria2::kStateActive) out.push_back(SnapshotLocked(job));
  }
  return out;
}

Result<aria2::DownloadStatus> Engine::TellStatus(const Context&, const std::string& gid) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(gid);
  if (it == jobs_.end()) return Fail(NotFound(gid));
  return SnapshotLocked(*it->second);
}

Result<std::vector<aria2::DownloadStatus>> Engine::TellStopped(const Context&, int offset,
                                                               int count) {
  std::vector<aria2::DownloadStatus> out;
  {
    std::vector<const Job*> finished;
    std::lock_guard lock(mu_);
    for (const auto& [gid, job] : jobs_) {
      if (aria2::IsFinishedState(job->status)) finished.push_back(job.get());
    }
    // Newest first: a higher stopped_seq means the job stopped later. The raw pointers hold only
    // while mu_ does, which is why the snapshots are taken inside this block and the window is cut
    // outside it.
    std::sort(finished.begin(), finished.end(),
              [](const Job* a, const Job* b) { return a->stopped_seq > b->stopped_seq; });
    for (const Job* job : finished) out.push_back(SnapshotLocked(*job));
  }
  return aria2::Window(std::move(out), offset, count);
}

Result<std::vector<aria2::DownloadStatus>> Engine::TellWaiting(const Context&, int offset,
                                                               int count) {
  std::vector<aria2::DownloadStatus> out;
  {
    std::lock_guard lock(mu_);
    // Walking order_ instead of jobs_ gives the positions in which the scheduler will consider the
    // jobs.
    for (const std::string& gid : order_) {
      const Job& job = *jobs_.at(gid);
      if (IsWaitingOrPaused(job.status)) out.push_back(SnapshotLocked(job));
    }
  }
  return aria2::Window(std::move(out), offset, count);
}

Status Engine::Unpause(const Context&, const std::string& gid) {
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(gid);
    if (it == jobs_.end()) return Fail(NotFound(gid));
    Job& job = *it->second;
    if (job.status != aria2::kStatePaused) {
      return Fail(fmt::format(texts::kGidNaoPausado, gid, job.status));
    }
    // The job keeps its place in order_ and starts when the scheduler finds a free slot, which may
    // be later than this call.
    job.status = std::string(aria2::kStateWaiting);
  }
  Kick();
  return {};
}

void Engine::Kick() {
  {
    std::lock_guard lock(wake_mu_);
    // The flag remembers a wake-up that comes while the loop is busy; a bare notify would be lost
    // then, and a new job would wait for the next tick.
    wake_ = true;
  }
  wake_cv_.notify_one();
}

void Engine::Loop(std::stop_token stop) {
  auto last_save = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wake_mu_);
      // The one-second limit drives the speed samples and periodic saves even when nobody calls
      // Kick. It also picks up a task that marks itself done just after the Kick in Finish.
      // Passing the stop token ends the wait as soon as a stop is requested.
      wake_cv_.wait_for(lock, stop, std::chrono::seconds(1), [&] { return wake_; });
      wake_ = false;
    }
    if (stop.stop_requested()) break;
    {
      std::lock_guard lock(mu_);
      ScheduleLocked();
      SampleSpeedsLocked();
    }
    if (std::chrono::steady_clock::now() - last_save > kSaveEvery) {
      (void)WriteSession();
      last_save = std::chrono::steady_clock::now();
    }
  }
}

void Engine::ScheduleLocked() {
  // Tasks that have ended are joined here, so no thread outlives its job's run for long.
  std::erase_if(running_, [](const std::shared_ptr<Job>& job) {
    // Joining under mu_ cannot deadlock here: a task is marked done only after its Finish has
    // released that lock.
    if (!job->task->IsDone()) return false;
    if (job->task->thread.joinable()) job->task->thread.join();
    return true;
  });
  if (closed_) return;
  int active = 0;
  for (const auto& [gid, job] : jobs_) {
    if (job->status == aria2::kStateActive) ++active;
  }
  // Free slots go to waiting jobs in queue order. With MaxConcurrent 3, one active job and four
  // waiting ones, the first two start and the others stay. A job skipped because its old task is
  // still stopping does not hold up those behind it.
  for (const std::string& gid : order_) {
    if (active >= opts_.MaxConcurrent) break;
    const auto& job = jobs_.at(gid);
    if (job->status != aria2::kStateWaiting) continue;
    // A job paused and resumed at once may still be stopping: never two tasks on one file.
    if (job->task && !job->task->IsDone()) continue;
    job->status = std::string(aria2::kStateActive);
    StartLocked(job);
    ++active;
  }
}

void Engine::SampleSpeedsLocked() {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [gid, job] : jobs_) {
    if (job->status != aria2::kStateActive) continue;
    const int64_t bytes = job->done_bytes.load();
    // The first sample only sets the baseline, since a rate needs two points in time.
    if (job->sampled) {
      const double elapsed = std::chrono::duration<double>(now - job->sample_at).count();
      if (elapsed > 0) {
        double rate = static_cast<double>(bytes - job->sample_bytes) / elapsed;
        // The byte count can fall, as when Run sets it back to zero after a failed check; that
        // must not show as a negative speed.
        if (rate < 0) rate = 0;
        // A moving average that favours the new rate: a stored speed of 1000 and a measured 2000
        // give 0.6 * 2000 + 0.4 * 1000 = 1600.
        job->speed = static_cast<int64_t>(0.6 * rate + 0.4 * static_cast<double>(job->speed));
      }
    }
    job->sampled = true;
    job->sample_at = now;
    job->sample_bytes = bytes;
  }
}

void Engine::StartLocked(const std::shared_ptr<Job>& job) {
  // The caller has seen that any former task is done, so this join is short. It is needed because
  // a task may end after the sweep at the top of ScheduleLocked, and destroying a thread that is
  // still joinable ends the program.
  if (job->task && job->task->thread.joinable()) job->task->thread.join();
  auto task = std::make_shared<Task>();
  // Each run gets a context of its own below ctx_, so one job can be cancelled without touching
  // the others.
  task->ctx = Context::WithCancel(ctx_);
  job->task = task;
  job->err_msg.clear();
  // The job must stand in running_ only once, as the sweep looks at job->task and not at the task
  // that was current when the entry was made.
  running_.erase(std::remove(running_.begin(), running_.end(), job), running_.end());
  running_.push_back(job);
  task->thread = std::thread([this, job, task] {
    // The order matters: MarkDone comes last, so whoever waited finds the final state already set.
    // Were it called before Finish, the scheduler could join this thread while holding the lock
    // that Finish needs.
    Status outcome = Run(job, task->ctx);
    Finish(job, outcome);
    task->MarkDone();
  });
}

void Engine::Finish(const std::shared_ptr<Job>& job, const Status& outcome) {
  {
    std::lock_guard lock(mu_);
    job->speed = 0;
    job->conns.store(0);
    if (outcome) {
      job->status = std::string(aria2::kStateComplete);
      MarkStoppedLocked(*job);
      // A run that succeeded counts as complete even if a pause arrived while it was ending.
      DropFromOrderLocked(job->gid);
    } else if (job->status != aria2::kStatePaused && job->status != aria2::kStateRemoved &&
               job->status != aria2::kStateWaiting) {
      job->status = std::string(aria2::kStateError);
      job->err_msg = outcome.error().Text();
      MarkStoppedLocked(*job);
      DropFromOrderLocked(job->gid);
    }
  }
  Kick();
}

Status Engine::Run(const std::shared_ptr<Job>& job, const Context& ctx) {
  // The hook replaces the whole transfer, folder creation included.
  if (opts_.RunHook) return opts_.RunHook(ctx, job->gid, job->uri);

  std::string folder;
  std::string path;
  std::string mega_key;
  std::string audio;
  std::string audio_header;
  std::string out;
  {
    // The options are copied under the lock because ChangeOption may edit them during the run.
    // path is empty on a first run and otherwise the one an earlier run or the session left.
    std::lock_guard lock(mu_);
    folder = OptionOf(job->opts, aria2::kOptDir);
    path = job->path;
    mega_key = OptionOf(job->opts, aria2::kOptMegaKey);
    audio = OptionOf(job->opts, aria2::kOptAudio);
    audio_header = OptionOf(job->opts, aria2::kOptAudioHeader);
    out = OptionOf(job->opts, aria2::kOptOut);
  }
  if (folder.empty()) folder = opts_.Dir;
  std::error_code ec;
  folder = fs::absolute(folder, ec).lexically_normal().string();
  if (ec) return Fail(fmt::format(texts::kPastaComErro, folder, ec.message()));
  if (Status made = MakeDirs(folder, 0755); !made) return made;

  // Torrents branch off before the address is looked at, since a job made from a .torrent file is
  // run by its bt part.
  if (job->bt != nullptr) return RunTorrent(job, ctx, folder);

  const std::string lower = LowerAscii(TrimAscii(job->uri));
  // Transfers that other parts of the program will provide; until then the job fails plainly.
  if (lower.starts_with("smb://") && !opts_.Smb) return Fail(std::string(texts::kMotorSemSmb));
  if (!audio.empty()) {
    MediaEnv media{.gid = job->gid,
                   .folder = folder,
                   .out = out,
                   .audio_uri = audio,
                   .audio_header = audio_header,
                   .video = JobTransfer(job, out),
                   .set_total = [this, job](int64_t total) {
                     std::lock_guard lock(mu_);
                     job->total = total;
                   }};
    return RunMidia(media, ctx);
  }

  TransferEnv env = JobTransfer(job, out);

  if (lower.starts_with("smb://")) return RunSmb(env, *opts_.Smb, ctx, folder, path);
  if (mega_key.empty()) return RunHttp(env, ctx, folder, path);

  // Key and cipher are prepared before the transfer, so a malformed key fails without fetching
  // anything. env only points at the local cipher, which therefore has to live until RunHttp
  // returns.
  auto key = megacrypt::ParseFileKey(mega_key);
  if (!key) return std::unexpected(key.error());
  auto cipher = megacrypt::NewCipher(*key);
  if (!cipher) return std::unexpected(cipher.error());
  env.cipher = &*cipher;
  if (Status got = RunHttp(env, ctx, folder, path); !got) return got;

  {
    std::lock_guard lock(mu_);
    // The path is read again because the transfer may have set it through set_path.
    path = job->path;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(fmt::format("open {}", path)));
  Status verified = megacrypt::VerifyFile(megacrypt::FdReader(fd), *key);
  ::close(fd);
  // Only a failed integrity check discards the data. File, control file, stored path and byte
  // count go together, so the next run starts from nothing instead of resuming corrupt bytes.
  // Other failures, such as a read error, keep the file.
  if (!verified && IsKind(verified.error(), megacrypt::ErrCorrupted)) {
    ::unlink(path.c_str());
    ::unlink((path + ".moxel").c_str());
    {
      std::lock_guard lock(mu_);
      job->path.clear();
    }
    job->done_bytes.store(0);
  }
  return verified;
}

TransferEnv Engine::JobTransfer(const std::shared_ptr<Job>& job, const std::string& out) {
  TransferEnv env;
  env.opts = &opts_;
  env.uri = job->uri;
  env.out = out;
  // These callbacks take mu_ themselves and must be called without it. They hold the job by shared
  // pointer, while the counters below are plain pointers into it, valid because the run's thread
  // keeps the job alive.
  env.header_option = [this, job] {
    std::lock_guard lock(mu_);
    return OptionOf(job->opts, aria2::kOptHeader);
  };
  env.set_path = [this, job](const std::string& p, int64_t total) {
    std::lock_guard lock(mu_);
    job->path = p;
    // A total of zero or less means the size is not known and leaves the earlier value in place.
    if (total > 0) job->total = total;
  };
  env.done_bytes = &job->done_bytes;
  env.conns = &job->conns;
  return env;
}

Result<std::shared_ptr<BtClient>> Engine::Client() {
  std::lock_guard lock(bt_mu_);
  // The client is built when the first torrent runs and tried only once; a failure is remembered
  // and returned to every later torrent job. No error and no client after a try means that Close
  // has taken it.
  if (!bt_tried_) {
    bt_tried_ = true;
    auto made = BtClient::New(opts_);
    if (made) {
      bt_ = std::move(*made);
    } else {
      bt_error_ = made.error();
    }
  }
  if (bt_error_) return std::unexpected(*bt_error_);
  if (bt_ == nullptr) return Fail(std::string(kClosedText));
  return bt_;
}

Status Engine::RunTorrent(const std::shared_ptr<Job>& job, const Context& ctx,
                          const std::string& folder) {
  // Holding this shared pointer for the whole run keeps the client alive even if the engine lets
  // go of its own.
  auto client = Client();
  if (!client) return std::unexpected(client.error());
  BtEnv env;
  env.client = client->get();
  env.opts = &opts_;
  env.bt = job->bt;
  env.folder = folder;
  env.uri = job->uri;
  {
    std::lock_guard lock(mu_);
    env.meta_path = job->bt->meta_path;
  }
  env.done_bytes = &job->done_bytes;
  env.conns = &job->conns;
  // job_opts and job_total below point straight into the job, so the torrent code has to touch
  // them inside this callback. removed takes mu_ itself and belongs outside it.
  env.locked = [this](const std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    fn();
  };
  env.job_opts = &job->opts;
  env.job_total = &job->total;
  env.removed = [this, job] {
    std::lock_guard lock(mu_);
    return job->status == aria2::kStateRemoved;
  };
  Status outcome = RunBt(env, ctx);
  // Peer counts describe a live run only; without the reset, old numbers would remain after it
  // ends.
  job->bt->peers.store(0);
  job->bt->seeders.store(0);
  return outcome;
}

// The counter grows with each stop and orders finished jobs without a clock. Zero is left to mean
// a job that has not stopped.
void Engine::MarkStoppedLocked(Job& job) { job.stopped_seq = ++stop_seq_; }

void Engine::DropFromOrderLocked(const std::string& gid) { std::erase(order_, gid); }

std::string Engine::NewGidLocked() const {
  std::string gid = RandomHex(8);
  while (jobs_.contains(gid)) gid = RandomHex(8);
  return gid;
}

aria2::DownloadStatus Engine::SnapshotLocked(const Job& job) const {
  aria2::DownloadStatus st;
  st.GID = job.gid;
  st.Status = job.status;
  st.CompletedLength = job.done_bytes.load();
  st.TotalLength = job.total;
  // When the size was never learned, the finished download's own length stands in: total 0 with
  // 5000 bytes done is reported as 5000 of 5000.
  if (job.status == aria2::kStateComplete && job.total <= 0) st.TotalLength = st.CompletedLength;
  st.ErrorMessage = job.err_msg;
  if (job.status == aria2::kStateActive) {
    st.DownloadSpeed = job.speed;
    st.Connections = job.conns.load();
  }
  if (job.bt != nullptr) {
    const BtPart& bt = *job.bt;
    st.IsTorrent = true;
    st.InfoHash = bt.info_hash;
    st.Files = bt.files;
    if (!bt.name.empty()) st.BittorrentInfo = aria2::BittorrentInfo{.Name = bt.name};
    if (job.status == aria2::kStateActive) st.NumSeeders = bt.seeders.load();
    // While only the metadata is being fetched, the byte counts do not describe the content, so
    // both are reported as zero.
    if (bt.metadata_only) {
      st.TotalLength = 0;
      st.CompletedLength = 0;
    }
    return st;
  }
  // Other downloads are shown as a single selected file with index 1, so callers can read Files
  // alike for both kinds.
  st.Files.push_back(
      aria2::FileInfo{.Index = 1, .Path = job.path, .Length = st.TotalLength, .Selected = true});
  return st;
}

Status Engine::WriteSession() {
  if (opts_.SessionFile.empty()) return {};
  // save_mu_ is held from the snapshot to the end of the write and is taken before mu_. Without
  // it, two savers could write in the opposite order of their snapshots and leave the older state
  // on disk. mu_ covers only the snapshot, so slow disks do not stall the queue.
  std::lock_guard save_lock(save_mu_);
  OrderedJson doc;
  {
    std::lock_guard lock(mu_);
    // Empty and zero fields are left out; LoadSession reads a missing field back as the same empty
    // or zero value.
    auto record = [](const Job& job) {
      OrderedJson rec;
      rec["gid"] = job.gid;
      rec["uri"] = job.uri;
      if (!job.opts.empty()) {
        OrderedJson opts = OrderedJson::object();
        for (const auto& [key, value] : job.opts) opts[key] = value;
        rec["opts"] = std::move(opts);
      }
      rec["status"] = job.status;
      if (!job.path.empty()) rec["path"] = job.path;
      if (job.total != 0) rec["total"] = job.total;
      if (const int64_t done = job.done_bytes.load(); done != 0) rec["completed"] = done;
      if (!job.err_msg.empty()) rec["error"] = job.err_msg;
      if (job.stopped_seq != 0) rec["stopped_seq"] = job.stopped_seq;
      return rec;
    };
    // An empty list is written as null, which LoadSession skips because it is not an array.
    doc["order"] = order_.empty() ? OrderedJson(nullptr) : OrderedJson(order_);
    OrderedJson list = OrderedJson::array();
    std::vector<std::shared_ptr<Job>> finished;
    for (const auto& [gid, job] : jobs_) {
      if (aria2::IsFinishedState(job->status)) {
        finished.push_back(job);
      } else {
        list.push_back(record(*job));
      }
    }
    std::sort(finished.begin(), finished.end(),
              [](const auto& a, const auto& b) { return a->stopped_seq > b->stopped_seq; });
    // The newest records are saved and the rest leave memory as well: with 205 finished jobs, the
    // five oldest are erased. finished shares ownership, so the gid stays valid while its entry is
    // erased.
    for (size_t i = 0; i < finished.size(); ++i) {
      if (i < kKeptFinished) {
        list.push_back(record(*finished[i]));
      } else {
        jobs_.erase(finished[i]->gid);
      }
    }
    doc["jobs"] = list.empty() ? OrderedJson(nullptr) : std::move(list);
  }
  // Invalid UTF-8, for instance in a file name, is replaced; the default handler would throw and
  // the whole save would be lost.
  const std::string text = doc.dump(1, ' ', false, OrderedJson::error_handler_t::replace);
  const fs::path file(opts_.SessionFile);
  if (file.has_parent_path()) {
    if (Status made = MakeDirs(file.parent_path(), 0755); !made) return made;
  }
  // The session holds cookies, keys and tokenised links: readable by the owner alone.
  return WriteFileAtomic(file, text, {.mode = 0600});
}

Status Engine::LoadSession() {
  if (opts_.SessionFile.empty()) return {};
  std::error_code ec;
  // No file is the normal first start, not an error.
  if (!fs::exists(opts_.SessionFile, ec)) return {};
  auto text = ReadFile(opts_.SessionFile);
  if (!text) return std::unexpected(text.error());
  auto doc = ParseJson(*text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail("json: not an object");

  std::lock_guard lock(mu_);
  if (const Json* jobs = Field(*doc, "jobs"); jobs != nullptr && jobs->is_array()) {
    for (const Json& rec : *jobs) {
      if (!rec.is_object()) continue;
      auto job = std::make_shared<Job>();
      job->gid = GetStringOr(rec, "gid", "").value_or("");
      // A damaged record is skipped by itself, so the other jobs survive; only a document that
      // cannot be read or parsed, or is no object, fails the load.
      if (job->gid.empty()) continue;
      job->uri = GetStringOr(rec, "uri", "").value_or("");
      if (const Json* opts = Field(rec, "opts"); opts != nullptr && opts->is_object()) {
        for (auto it = opts->begin(); it != opts->end(); ++it) {
          if (it.value().is_string()) job->opts[it.key()] = it.value().get<std::string>();
        }
      }
      job->status = GetStringOr(rec, "status", "").value_or("");
      // No run survives a restart, so a job saved as active goes back to the queue and is started
      // again by the scheduler.
      if (job->status == aria2::kStateActive || job->status.empty()) {
        job->status = std::string(aria2::kStateWaiting);
      }
      job->path = GetStringOr(rec, "path", "").value_or("");
      job->total = GetIntOr(rec, "total", 0).value_or(0);
      job->done_bytes.store(GetIntOr(rec, "completed", 0).value_or(0));
      job->err_msg = GetStringOr(rec, "error", "").value_or("");
      job->stopped_seq = GetIntOr(rec, "stopped_seq", 0).value_or(0);
      // The counter continues after the highest stored value: with 7 and 12 in the file, the next
      // job to stop gets 13 and sorts as the newest.
      stop_seq_ = std::max(stop_seq_, job->stopped_seq);
      if (IsBtUri(job->uri) || !OptionOf(job->opts, aria2::kOptTorrent).empty()) {
        job->bt = NewBt(job->opts);
        if (!job->bt->meta_path.empty()) {
          std::string folder = OptionOf(job->opts, aria2::kOptDir);
          if (folder.empty()) folder = opts_.Dir;
          // A .torrent that cannot be loaded is only logged, and the job stays in the table with
          // its options and state.
          if (Status read = LoadMeta(*job->bt, folder); !read) {
            MOXEL_LOG("nativedl: torrent {} sem .torrent: {}", job->gid, read.error().Text());
          }
        }
      }
      jobs_[job->gid] = job;
    }
  }
  if (const Json* order = Field(*doc, "order"); order != nullptr && order->is_array()) {
    for (const Json& gid : *order) {
      if (!gid.is_string()) continue;
      auto it = jobs_.find(gid.get<std::string>());
      // The stored order is filtered so that the later jobs_.at(gid) lookups hold: unknown gids
      // and finished jobs are left out, and a gid listed twice enters once, or it would be shown
      // twice as waiting.
      if (it == jobs_.end() || !IsWaitingOrPaused(it->second->status)) continue;
      if (std::find(order_.begin(), order_.end(), it->first) != order_.end()) continue;
      order_.push_back(it->first);
    }
  }
  return {};
}

}  // namespace moxel::nativedl
