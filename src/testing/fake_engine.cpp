/*
 * Answers aria2 engine calls from in-memory script data, under one mutex. An engine call passes
 * through Begin, which logs it and may hand back a scripted failure before the rest of the answer
 * is worked out. TellActive moves the script on to the next pass, and the other list and status
 * calls read whatever pass is then current. Add calls hand out GIDs and may store a job parsed
 * from torrent bytes, which JobCall later changes and TellStatus reports. Waiters sleep on one
 * condition variable that adds and passes signal.
 */
#include "testing/fake_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>
#include <set>

#include "base/base64.h"

namespace moxel::testing {
namespace {

Error NotFound(const std::string& gid) { return Error(fmt::format("GID {} is not found", gid)); }

// A list that holds an error counts as naming no GID, so a failing pass makes its jobs unknown
// unless they are known some other way.
bool Lists(const Result<FakeEngine::StatusList>& list, const std::string& gid) {
  return list && std::ranges::any_of(*list, [&](const auto& s) { return s.GID == gid; });
}

// The pointer leads into the list itself. It stays good only while mu_ is held and the current
// pass is not replaced, so callers copy the status before unlocking.
const aria2::DownloadStatus* Find(const Result<FakeEngine::StatusList>& list,
                                  const std::string& gid) {
  if (!list) return nullptr;
  auto it = std::ranges::find(*list, gid, &aria2::DownloadStatus::GID);
  return it == list->end() ? nullptr : &*it;
}

// The indices "select-file" names ("1,3-5"); nullopt when the option is absent (every file).
std::optional<std::set<int>> SelectedIndices(const aria2::OptionMap& options) {
  auto it = options.find(std::string(aria2::kOptSelectFile));
  // Absent and empty differ: an absent option selects every file, while an empty value skips the
  // loop and gives an empty set, which selects none.
  if (it == options.end()) return std::nullopt;
  std::set<int> out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t dash = item.find('-');
    int from = 0, to = 0;
    // Parsing stops at the first character that is not a digit, so "3-5" gives from = 3 here and
    // the part after the dash gives to = 5. If nothing can be parsed the variable keeps its value:
    // "x" leaves from at 0, and "5-" leaves to equal to from, which is just file 5.
    std::from_chars(item.data(), item.data() + item.size(), from);
    to = from;
    if (dash != std::string_view::npos) {
      std::from_chars(item.data() + dash + 1, item.data() + item.size(), to);
    }
    // Indices start at 1, so the i > 0 test drops items that gave 0 or a negative start. A
    // reversed range such as "5-3" adds nothing, and duplicates merge in the set.
    for (int i = from; i <= to && i > 0; ++i) out.insert(i);
  }
  return out;
}

// The job a real engine would show for this torrent; nullopt when the bytes are not a readable
// torrent.
std::optional<aria2::DownloadStatus> TorrentJob(const std::string& torrent_base64,
                                                const aria2::OptionMap& options) {
  aria2::DownloadStatus job;
  job.IsTorrent = true;
  auto pause = options.find(std::string(aria2::kOptPause));
  job.Status = std::string(pause != options.end() && pause->second == aria2::kOptTrue
                               ? aria2::kStatePaused
                               : aria2::kStateWaiting);
  const Result<std::string> bytes = DecodeBase64(torrent_base64);
  if (!bytes) return std::nullopt;
  lt::error_code ec;
  // The error_code overload reports a malformed torrent through ec instead of throwing, so bad
  // bytes end as nullopt and not as an exception in the caller.
  const lt::torrent_info info(
      lt::span<const char>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())), ec,
      lt::from_span);
  if (ec) return std::nullopt;
  auto dir = options.find(std::string(aria2::kOptDir));
  // With no directory the paths stay relative as the torrent gives them. With "/tmp/t" the prefix
  // is "/tmp/t/", so "Game/a.bin" becomes "/tmp/t/Game/a.bin".
  const std::string prefix = dir == options.end() || dir->second.empty() ? "" : dir->second + "/";
  const std::optional<std::set<int>> selected = SelectedIndices(options);
  const lt::file_storage& files = info.files();
  int index = 0;
  for (const lt::file_index_t i : files.file_range()) {
    // Counted before use so that the first file gets index 1, the numbering "select-file" uses.
    // libtorrent's own file index starts at 0.
    ++index;
    job.Files.push_back(aria2::FileInfo{.Index = index,
                                        .Path = prefix + files.file_path(i),
                                        .Length = files.file_size(i),
                                        .Selected = !selected || selected->contains(index)});
    job.TotalLength += files.file_size(i);
  }
  job.BittorrentInfo = aria2::BittorrentInfo{.Name = info.name()};
  // A torrent with only a v2 hash leaves InfoHash empty. The 20 bytes of a v1 hash become 40
  // lower-case digits, and the cast to unsigned char keeps bytes from 0x80 up from being formatted
  // as negative numbers.
  if (info.info_hashes().has_v1()) {
    for (const char c : info.info_hashes().v1) {
      fmt::format_to(std::back_inserter(job.InfoHash), "{:02x}", static_cast<unsigned char>(c));
    }
  }
  return job;
}

}  // namespace

// Zero-padded hexadecimal, so Gid(26) is "000000000000001a". Tests can name a GID before the job
// exists.
std::string FakeEngine::Gid(uint64_t n) { return fmt::format("{:016x}", n); }

void FakeEngine::AddPass(Pass pass) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(pass));
}

// A Result holding an error is a valid answer too: TellStatus then fails with it, while the GID
// still counts as known for job calls.
void FakeEngine::SetStatus(const std::string& gid, Result<aria2::DownloadStatus> answer) {
  std::lock_guard lock(mu_);
  statuses_.insert_or_assign(gid, std::move(answer));
}

void FakeEngine::SetGlobalStat(aria2::GlobalStat stat) {
  std::lock_guard lock(mu_);
  global_stat_ = stat;
}

void FakeEngine::SetError(Op op, std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (err) {
    errors_.insert_or_assign(op, std::move(*err));
  } else {
    errors_.erase(op);
  }
}

// Failures queue up per operation and are used first in, first out, one for each call of that
// operation. Calls of other operations do not use them up.
void FakeEngine::FailNext(Op op, Error err) {
  std::lock_guard lock(mu_);
  next_errors_[op].push_back(std::move(err));
}

// Add copies the hook while it holds the lock, so an add already past that point still runs the
// old hook.
void FakeEngine::SetAddHook(AddHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeEngine::SetHideTorrentFiles(bool hide) {
  std::lock_guard lock(mu_);
  hide_torrent_files_ = hide;
}

std::vector<FakeEngine::Added> FakeEngine::AddedJobs() const {
  std::lock_guard lock(mu_);
  return added_;
}

std::vector<FakeEngine::Call> FakeEngine::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t FakeEngine::PassesStarted() const {
  std::lock_guard lock(mu_);
  return passes_;
}

// Returns at once when enough adds are already recorded. On a time-out the count is checked one
// last time, and that result is returned.
bool FakeEngine::WaitForAdded(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return added_.size() >= n; });
}

bool FakeEngine::WaitForPasses(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return passes_ >= n; });
}

// The call is logged before any failure is chosen, so Calls also shows the calls that failed.
// One-shot failures are taken from the queue first, and the standing error stays in place for
// later calls.
std::optional<Error> FakeEngine::Begin(Op op, const std::string& gid) {
  calls_.push_back(Call{op, gid});
  if (auto it = next_errors_.find(op); it != next_errors_.end() && !it->second.empty()) {
    Error err = std::move(it->second.front());
    it->second.pop_front();
    return err;
  }
  if (auto it = errors_.find(op); it != errors_.end()) return it->second;
  return std::nullopt;
}

// GIDs handed out are not forgotten, so a removed job still accepts job calls. A GID known only
// from a list is known only while that pass is current.
bool FakeEngine::Known(const std::string& gid) const {
  return gids_.contains(gid) || statuses_.contains(gid) || Lists(current_.active, gid) ||
         Lists(current_.waiting, gid) || Lists(current_.stopped, gid);
}

Result<std::string> FakeEngine::Add(const std::string& uri, const aria2::OptionMap& options,
                                    bool torrent, std::optional<aria2::DownloadStatus> job) {
  Added added{.gid = "", .uri = uri, .options = options, .torrent = torrent};
  AddHook hook;
  {
    // The lock covers the failure check, the GID and the record together, so concurrent adds
    // cannot share a GID and the record order matches the GID order.
    std::lock_guard lock(mu_);
    std::optional<Error> err = Begin(torrent ? Op::kAddTorrent : Op::kAddURI, "");
    if (!err) {
      // Taken only on success: a refused add uses up no number, so after Gid(1) and one refusal
      // the next job gets Gid(2).
      added.gid = Gid(next_gid_++);
      gids_.insert(added.gid);
      if (job) {
        job->GID = added.gid;
        torrents_.insert_or_assign(added.gid, std::move(*job));
      }
    }
    // Recorded on failure as well, with an empty gid, before waiters are woken. WaitForAdded can
    // return while the hook is still to run.
    added_.push_back(added);
    changed_.notify_all();
    if (err) return Fail(std::move(*err));
    hook = hook_;
  }
  // Runs after the lock's scope has ended, because mu_ is not recursive and a hook that called the
  // engine would otherwise deadlock. A refused add has returned by now and runs no hook.
  if (hook) hook(added);
  return added.gid;
}

Result<std::string> FakeEngine::AddTorrent(const Context&, const std::string& torrent_base64,
                                           const aria2::OptionMap& options) {
  // The torrent is parsed before the lock is taken. If the call is then refused, the parsed job is
  // dropped.
  return Add(torrent_base64, options, true, TorrentJob(torrent_base64, options));
}

Result<std::string> FakeEngine::AddURI(const Context&, const std::string& uri,
                                       const aria2::OptionMap& options) {
  return Add(uri, options, false);
}

// Checks run in order: scripted failure, then unknown GID, then the state change. Only jobs made
// from a torrent change state; scripted statuses and pass lists stay as the test set them. The
// earlier state is not looked at, so Unpause turns even a removed job back to waiting.
Status FakeEngine::JobCall(Op op, const std::string& gid) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(op, gid)) return Fail(std::move(*err));
  if (!Known(gid)) return Fail(NotFound(gid));
  if (auto it = torrents_.find(gid); it != torrents_.end()) {
    switch (op) {
      case Op::kPause:
        it->second.Status = std::string(aria2::kStatePaused);
        break;
      case Op::kUnpause:
        it->second.Status = std::string(aria2::kStateWaiting);
        break;
      case Op::kRemove:
      case Op::kForceRemove:
        it->second.Status = std::string(aria2::kStateRemoved);
        break;
      default:
        break;
    }
  }
  return {};
}

Status FakeEngine::ChangeOption(const Context&, const std::string& gid, const aria2::OptionMap&) {
  return JobCall(Op::kChangeOption, gid);
}

Status FakeEngine::ForceRemove(const Context&, const std::string& gid) {
  return JobCall(Op::kForceRemove, gid);
}

Status FakeEngine::Pause(const Context&, const std::string& gid) {
  return JobCall(Op::kPause, gid);
}

Status FakeEngine::Remove(const Context&, const std::string& gid) {
  return JobCall(Op::kRemove, gid);
}

Status FakeEngine::Unpause(const Context&, const std::string& gid) {
  return JobCall(Op::kUnpause, gid);
}

Status FakeEngine::Ping(const Context&) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(Op::kPing, "")) return Fail(std::move(*err));
  return {};
}

Status FakeEngine::SaveSession(const Context&) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(Op::kSaveSession, "")) return Fail(std::move(*err));
  return {};
}

// A figure set by the test wins as a whole. Otherwise speeds are summed over the active list and
// counts are list sizes; a list that holds an error adds nothing, and the call still succeeds.
Result<aria2::GlobalStat> FakeEngine::GetGlobalStat(const Context&) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(Op::kGetGlobalStat, "")) return Fail(std::move(*err));
  if (global_stat_) return *global_stat_;
  aria2::GlobalStat stat;
  if (current_.active) {
    for (const auto& s : *current_.active) {
      stat.DownloadSpeed += s.DownloadSpeed;
      stat.UploadSpeed += s.UploadSpeed;
    }
    stat.NumActive = static_cast<int>(current_.active->size());
  }
  if (current_.waiting) stat.NumWaiting = static_cast<int>(current_.waiting->size());
  if (current_.stopped) stat.NumStopped = static_cast<int>(current_.stopped->size());
  return stat;
}

Result<FakeEngine::StatusList> FakeEngine::TellActive(const Context&) {
  std::lock_guard lock(mu_);
  // The pass is counted and switched before Begin can fail the call. A TellActive failure scripted
  // with SetError or FailNext therefore still uses up a queued pass, and the later list calls
  // answer from the new one.
  ++passes_;
  changed_.notify_all();
  if (!pending_.empty()) {
    current_ = std::move(pending_.front());
    pending_.pop_front();
  }
  if (auto err = Begin(Op::kTellActive, "")) return Fail(std::move(*err));
  return current_.active;
}

Result<FakeEngine::StatusList> FakeEngine::TellWaiting(const Context&, int offset, int count) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(Op::kTellWaiting, "")) return Fail(std::move(*err));
  // A scripted error goes back as it is; there is no list to cut a window from.
  if (!current_.waiting) return current_.waiting;
  return aria2::Window(*current_.waiting, offset, count);
}

Result<FakeEngine::StatusList> FakeEngine::TellStopped(const Context&, int offset, int count) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(Op::kTellStopped, "")) return Fail(std::move(*err));
  if (!current_.stopped) return current_.stopped;
  return aria2::Window(*current_.stopped, offset, count);
}

Result<aria2::DownloadStatus> FakeEngine::TellStatus(const Context&, const std::string& gid) {
  std::lock_guard lock(mu_);
  if (auto err = Begin(Op::kTellStatus, gid)) return Fail(std::move(*err));
  // Lookup order decides which answer wins: the scripted status, then the current active, waiting
  // and stopped lists, then the torrent job.
  if (auto it = statuses_.find(gid); it != statuses_.end()) return it->second;
  for (const auto* list : {&current_.active, &current_.waiting, &current_.stopped}) {
    if (const aria2::DownloadStatus* s = Find(*list, gid)) return *s;
  }
  if (auto it = torrents_.find(gid); it != torrents_.end()) {
    // Files are cleared on a copy, so the stored job keeps them and they show again once hiding is
    // turned off.
    aria2::DownloadStatus job = it->second;
    if (hide_torrent_files_) job.Files.clear();
    return job;
  }
  return Fail(NotFound(gid));
}

}  // namespace moxel::testing
