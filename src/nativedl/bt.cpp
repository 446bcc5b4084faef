#include "nativedl/bt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <mutex>
#include <set>

#include "base/filename.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "nativedl/bt_disk.h"
#include "nativedl/bt_session.h"

namespace moxel::nativedl {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

constexpr auto kDefaultMetadataTimeout = std::chrono::seconds(900);
constexpr auto kMetadataPoll = std::chrono::milliseconds(200);
// Two jobs of one torrent (say two magnet links to it) take turns in the client: the later one
// waits until the earlier run has dropped it.
constexpr auto kDuplicateRetry = std::chrono::milliseconds(200);
// Bounds the wait for a dropped torrent's storage to go: the library's last disk jobs.
constexpr auto kStorageRelease = std::chrono::seconds(10);
// Per peer connection; the kernel doubles it for its own bookkeeping.
constexpr int kPeerReceiveBuffer = 512 << 10;
// One thread writes every torrent's blocks: writers of one file contend for its lock in the
// kernel, spinning on it at a cost larger than the write, and piece hashes are mostly taken from
// the blocks as written (StreamHashingDisk), so the thread has little else to do.
constexpr int kDiskThreads = 1;
constexpr int kTickMs = 100;
constexpr std::string_view kNoSeeders = texts::kTorrentSemLista;

// Bounds for reading a .torrent file that came from a user or from the swarm.
lt::load_torrent_limits Limits() {
  lt::load_torrent_limits limits;
  limits.max_buffer_size = 10'000'000;
  limits.max_pieces = 0x200000;
  limits.max_decode_depth = 100;
  limits.max_decode_tokens = 3'000'000;
  return limits;
}

std::string OptionOf(const aria2::OptionMap& opts, std::string_view key) {
  auto it = opts.find(std::string(key));
  return it == opts.end() ? std::string() : it->second;
}

// A decimal integer with an optional sign; anything else, or a value out of range, does not read.
bool ReadInt(std::string_view text, int64_t& out) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

std::string Hex(const char* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned char>(data[i]));
  }
  return out;
}

std::string Sha1Hex(lt::span<char const> bytes) {
  const lt::sha1_hash digest = lt::hasher(bytes).final();
  return Hex(digest.data(), digest.size());
}

// The file's path relative to the folder, laid out by the program's rule for remote names: every
// component of the library's cleaned path made a safe file name (empty ones dropped), the top
// folder being the torrent's safe name (none for a torrent named "-"). Empty when nothing is left.
std::vector<std::string> LaidOut(const std::string& library_path, bool multi_file,
                                 const std::string& top) {
  std::vector<std::string> parts;
  std::string_view rest = library_path;
  // The library puts the torrent's name first in a multi-file torrent; the top folder replaces it.
  if (multi_file) {
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string part = SafeBase(rest.substr(0, slash));
    if (!part.empty()) parts.push_back(std::move(part));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return parts;
  if (multi_file && !top.empty()) parts.insert(parts.begin(), top);
  return parts;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The first of "a.bin", "a (2).bin", … not taken yet; empty when all of them are.
std::string FreePath(std::vector<std::string> parts, const std::set<std::string>& taken) {
  const std::string last = parts.back();
  for (int n = 1; n <= 999; ++n) {
    parts.back() = NumberedName(last, n);
    std::string path = Joined(parts);
    if (!taken.contains(path)) return path;
  }
  return {};
}

TorrentFacts FactsOf(const lt::torrent_info& ti, const std::string& folder) {
  TorrentFacts facts;
  const lt::file_storage& files = ti.files();
  // The name "-" stands for a torrent without a name, so without a top folder.
  const bool unnamed = ti.name() == "-";
  facts.name = SafeBase(ti.name());
  facts.info_hash = Sha1Hex(ti.info_section());
  facts.magnet = lt::make_magnet_uri(ti);
  const lt::sha1_hash best = ti.info_hashes().get_best();
  facts.part_file = "." + Hex(best.data(), best.size()) + ".parts";
  bool multi_file = false;
  for (const lt::file_index_t i : files.file_range()) {
    multi_file = multi_file || files.file_path(i).find('/') != std::string::npos;
  }
  const std::string top = unnamed ? std::string() : facts.name;
  std::set<std::string> taken;
  for (const lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i) || (files.file_flags(i) & lt::file_storage::flag_symlink)) continue;
    const int index = static_cast<int>(i);
    const std::string library_path = files.file_path(i);
    std::string path;
    if (std::vector<std::string> parts = LaidOut(library_path, multi_file, top); !parts.empty()) {
      path = FreePath(std::move(parts), taken);
    }
    std::string full;
    if (!path.empty() && IsInside(folder, fs::path(folder) / path)) {
      taken.insert(path);
      full = (fs::path(folder) / path).string();
      if (path != library_path) facts.renamed[index] = path;
    }
    facts.files.push_back(aria2::FileInfo{
        .Index = index + 1, .Path = full, .Length = files.file_size(i), .Selected = !full.empty()});
  }
  return facts;
}

std::string ExceptionText(const std::exception& e) {
  if (const auto* sys = dynamic_cast<const lt::system_error*>(&e)) return sys->code().message();
  return e.what();
}

}  // namespace

int64_t BtPart::SelectedLength() const {
  int64_t total = 0;
  for (const auto& file : files) {
    if (file.Selected) total += file.Length;
  }
  return total;
}

bool IsBtUri(std::string_view uri) { return LowerAscii(TrimAscii(uri)).starts_with("magnet:"); }

std::set<int64_t> ParseSelectFile(std::string_view value) {
  std::set<int64_t> out;
  value = TrimAscii(value);
  if (value.empty()) return out;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view part = value.substr(0, comma);
    if (const size_t dash = part.find('-'); dash != std::string_view::npos) {
      int64_t first = 0;
      int64_t last = 0;
      if (ReadInt(TrimAscii(part.substr(0, dash)), first) &&
          ReadInt(TrimAscii(part.substr(dash + 1)), last) && first <= last) {
        // Stepping stops at `last` before incrementing, so no value near the limits overflows.
        int64_t n = first;
        while (std::ssize(out) < kMaxRangeNumbers) {
          out.insert(n);
          if (n == last) break;
          ++n;
        }
      }
    } else if (int64_t n = 0; ReadInt(TrimAscii(part), n) && std::ssize(out) < kMaxRangeNumbers) {
      out.insert(n);
    }
    if (comma == std::string_view::npos || std::ssize(out) >= kMaxRangeNumbers) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::shared_ptr<BtPart> NewBt(const aria2::OptionMap& options) {
  auto bt = std::make_shared<BtPart>();
  bt->metadata_only = OptionOf(options, aria2::kOptBtMetadataOnly) == aria2::kOptTrue;
  bt->meta_path = OptionOf(options, aria2::kOptTorrent);
  bt->selected = ParseSelectFile(OptionOf(options, aria2::kOptSelectFile));
  return bt;
}

Result<TorrentFacts> ReadTorrent(std::string_view bytes, const std::string& folder) {
  try {
    const lt::torrent_info ti(lt::span<char const>(bytes.data(), std::ssize(bytes)), Limits(),
                              lt::from_span);
    return FactsOf(ti, folder);
  } catch (const std::exception& e) {
    return Fail(ExceptionText(e));
  }
}

void SetInfo(BtPart& bt, TorrentFacts facts) {
  bt.name = std::move(facts.name);
  bt.info_hash = std::move(facts.info_hash);
  bt.part_file = std::move(facts.part_file);
  bt.files = std::move(facts.files);
  for (auto& file : bt.files) file.Selected = !file.Path.empty() && bt.IsSelected(file.Index);
}

Status LoadMeta(BtPart& bt, const std::string& folder) {
  auto bytes = ReadFile(bt.meta_path);
  if (!bytes) return std::unexpected(bytes.error());
  auto facts = ReadTorrent(*bytes, folder);
  if (!facts) return FailWrap(facts, bt.meta_path);
  SetInfo(bt, std::move(*facts));
  return {};
}

namespace {

enum class Found { kMissing, kRegular, kOther };

// Opens what lies at `rel` below the folder one component at a time, following no link; for a
// regular file, `promote` sets its mode to 0644.
Result<Found> WalkTo(int folder_fd, const fs::path& rel, bool promote) {
  std::vector<std::string> parts;
  for (const auto& part : rel) parts.push_back(part.string());
  if (parts.empty()) return Found::kOther;
  int at = folder_fd;
  // Closes the descriptor reached so far (never the folder's) on every way out.
  auto leave = [&](Result<Found> outcome) {
    if (at != folder_fd) ::close(at);
    return outcome;
  };
  for (size_t k = 0; k < parts.size(); ++k) {
    const bool last = k + 1 == parts.size();
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    const int fd = ::openat(at, parts[k].c_str(), flags);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return leave(Found::kMissing);
      if (err == ELOOP || err == ENOTDIR) return leave(Found::kOther);
      return leave(Fail(ErrnoError(rel.string(), err)));
    }
    if (at != folder_fd) ::close(at);
    at = fd;
  }
  struct stat st {};
  if (::fstat(at, &st) != 0) return leave(Fail(ErrnoError(rel.string())));
  if (!S_ISREG(st.st_mode)) return leave(Found::kOther);
  if (promote) (void)::fchmod(at, 0644);
  return leave(Found::kRegular);
}

// Walks every selected file with a path; true when all of them are regular files, false when one
// is missing. With `promote`, and only when none is missing, their modes become 0644.
Result<bool> WalkSelected(const std::string& folder, const std::vector<aria2::FileInfo>& files,
                          bool promote) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return false;
    return Fail(ErrnoError(folder));
  }
  auto walk = [&]() -> Result<bool> {
    bool all = true;
    for (const bool set_modes : {false, true}) {
      if (set_modes && (!promote || !all)) break;
      for (const auto& file : files) {
        if (!file.Selected || file.Path.empty()) continue;
        if (!IsInside(folder, file.Path)) {
          return Fail(fmt::format(texts::kTorrentForaDaPasta, file.Path));
        }
        const fs::path rel = fs::path(file.Path).lexically_relative(folder);
        auto found = WalkTo(dir, rel, set_modes);
        if (!found) return std::unexpected(found.error());
        if (*found == Found::kOther) {
          return Fail(fmt::format(texts::kTorrentNaoArquivoComum, rel.string()));
        }
        if (*found == Found::kMissing) all = false;
      }
    }
    return all;
  };
  Result<bool> outcome = walk();
  ::close(dir);
  return outcome;
}

}  // namespace

Result<bool> FilesPromoted(const std::string& folder, const std::vector<aria2::FileInfo>& files) {
  return WalkSelected(folder, files, true);
}

Status NoLinkOnTheWay(const std::string& folder, const std::vector<aria2::FileInfo>& files) {
  auto walked = WalkSelected(folder, files, false);
  if (!walked) return std::unexpected(walked.error());
  return {};
}

BtClient::Impl::Impl(lt::session_params params, std::shared_ptr<HeldStorages> held)
    : storages(std::move(held)), session(std::move(params)) {
  // Called on the library's thread, or inside a call into the session: it only signals.
  session.set_alert_notify([this] {
    {
      std::lock_guard lock(news_mu);
      alerts_pending = true;
    }
    news_cv.notify_all();
  });
}

void BtClient::Impl::DrainAlerts() {
  std::lock_guard drain(alerts_mu);
  std::vector<lt::alert*> alerts;
  session.pop_alerts(&alerts);
  bool told = false;
  {
    std::lock_guard lock(news_mu);
    for (const lt::alert* a : alerts) {
      const auto* ta = lt::alert_cast<lt::torrent_error_alert>(a);
      const auto* fe = lt::alert_cast<lt::file_error_alert>(a);
      const auto* fin = lt::alert_cast<lt::torrent_finished_alert>(a);
      if (ta == nullptr && fe == nullptr && fin == nullptr) continue;
      const lt::torrent_handle& handle = ta != nullptr   ? ta->handle
                                         : fe != nullptr ? fe->handle
                                                         : fin->handle;
      TorrentNews& n = news[handle.info_hashes()];
      if (fe != nullptr) {
        n.error_file = fe->filename();
        n.error_text = fe->error.message();
      }
      ++n.count;
      told = true;
    }
  }
  if (told) news_cv.notify_all();
  for (const lt::alert* a : alerts) {
    if (lt::alert_cast<lt::listen_failed_alert>(a) != nullptr ||
        lt::alert_cast<lt::file_error_alert>(a) != nullptr ||
        lt::alert_cast<lt::torrent_error_alert>(a) != nullptr) {
      MOXEL_LOG("torrent: {}", a->message());
    }
  }
}

TorrentNews BtClient::Impl::NewsOf(const lt::info_hash_t& hashes) {
  DrainAlerts();
  std::lock_guard lock(news_mu);
  auto it = news.find(hashes);
  return it == news.end() ? TorrentNews{} : it->second;
}

void BtClient::Impl::Forget(const lt::info_hash_t& hashes) {
  std::lock_guard lock(news_mu);
  news.erase(hashes);
}

Wake BtClient::Impl::AwaitNews(const lt::info_hash_t& hashes, uint64_t& seen,
                               Context::Clock::time_point until, const Context& ctx) {
  const Context::Registration on_cancel = ctx.OnCancel([this] {
    std::lock_guard lock(news_mu);
    news_cv.notify_all();
  });
  Context::Clock::time_point limit = until;
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < limit) limit = *deadline;
  std::unique_lock lock(news_mu);
  while (true) {
    if (ctx.Done()) return Wake::kDone;
    if (auto it = news.find(hashes); it != news.end() && it->second.count != seen) {
      seen = it->second.count;
      ++wakes_by_news;
      return Wake::kNews;
    }
    if (alerts_pending) {
      // Whoever drains first clears the flag; news for other torrents wakes their runs through
      // the drain, and this one looks and sleeps again.
      alerts_pending = false;
      lock.unlock();
      DrainAlerts();
      lock.lock();
      continue;
    }
    if (Context::Clock::now() >= limit) {
      if (ctx.Done()) return Wake::kDone;
      ++wakes_by_interval;
      return Wake::kInterval;
    }
    news_cv.wait_until(lock, limit);
  }
}

BtClient::BtClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BtClient::~BtClient() = default;

namespace {

// Addresses a torrent or a magnet must never make the client reach: the machine itself (unless a
// test allows loopback), link-local ones (a cloud's metadata service lives at 169.254.169.254),
// the unspecified ones and multicast. Private LAN ranges stay open: LAN peers are ordinary.
lt::ip_filter AddressFilter(bool allow_loopback) {
  lt::ip_filter filter;
  // Each IPv4 range also in its IPv4-mapped IPv6 form (::ffff:a.b.c.d), which a dual-stack socket
  // reaches just the same.
  auto block = [&](const std::string& first, const std::string& last) {
    filter.add_rule(lt::make_address(first), lt::make_address(last), lt::ip_filter::blocked);
    if (first.find(':') == std::string::npos) {
      filter.add_rule(lt::make_address("::ffff:" + first), lt::make_address("::ffff:" + last),
                      lt::ip_filter::blocked);
    }
  };
  if (!allow_loopback) {
    block("127.0.0.0", "127.255.255.255");
    block("::1", "::1");
  }
  block("169.254.0.0", "169.254.255.255");
  block("fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  block("0.0.0.0", "0.0.0.0");
  block("::", "::");
  block("224.0.0.0", "239.255.255.255");
  block("ff00::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  return filter;
}

}  // namespace

Result<std::shared_ptr<BtClient>> BtClient::New(const Options& opts) {
  const auto& bto = opts.BitTorrent;
  std::unique_ptr<Impl> impl;
  std::string failure;
  try {
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces,
                 bto.listen_interfaces.empty() ? "0.0.0.0:0,[::]:0" : bto.listen_interfaces);
    pack.set_bool(lt::settings_pack::enable_dht, bto.dht);
    pack.set_bool(lt::settings_pack::enable_lsd, bto.lsd);
    pack.set_bool(lt::settings_pack::enable_upnp, bto.upnp);
    pack.set_bool(lt::settings_pack::enable_natpmp, bto.natpmp);
    pack.set_str(lt::settings_pack::user_agent, opts.UserAgent);
    // Nothing is seeded: torrents leave the client when their job ends, and finished ones never
    // open connections of their own.
    pack.set_bool(lt::settings_pack::seeding_outgoing_connections, false);
    // The library connects to peers on its internal tick, every 500 ms by default, so a torrent's
    // first connections waited up to that long after it was added. A quicker tick starts them
    // sooner, for under a millisecond of CPU a second in an idle client.
    pack.set_int(lt::settings_pack::tick_interval, kTickMs);
    // Plain writes and reads, never a mapped file: mapped pages would make resident memory grow
    // with the torrent, and a full disk would meet a mapped page instead of a write error.
    if (!bto.library_disk_defaults) {
      pack.set_int(lt::settings_pack::disk_write_mode, lt::settings_pack::always_pwrite);
      pack.set_int(lt::settings_pack::mmap_file_size_cutoff, INT_MAX);
      // The library reads whatever a peer's socket holds in one go, into a buffer of that size;
      // left to the kernel's autotuning, the socket holds tens of MiB on a fast link, and so did
      // the process. A fixed buffer bounds both and still keeps a fast peer's window open.
      pack.set_int(lt::settings_pack::recv_socket_buffer_size, kPeerReceiveBuffer);
      // Jobs run a few at a time: the library's ten disk threads only add thread start-ups,
      // wake-ups and contention, for no speed.
      pack.set_int(lt::settings_pack::aio_threads, kDiskThreads);
    }
    // Errors, and the status news that says a torrent finished: a handful of alerts per torrent,
    // so the run learns of its end at once, not at its next progress sample.
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status);
    lt::session_params params(std::move(pack));
    params.ip_filter = AddressFilter(bto.allow_loopback);
    // Pieces hashed as their blocks are written, not read back from the files once finished.
    std::shared_ptr<HeldStorages> held;
    if (!bto.library_disk_defaults) {
      held = std::make_shared<HeldStorages>();
      params.disk_io_constructor = StreamHashingDisk({}, held);
    }
    impl = std::make_unique<Impl>(std::move(params), std::move(held));
  } catch (const std::exception& e) {
    failure = ExceptionText(e);
  }
  if (impl != nullptr && impl->session.listen_port() == 0) {
    std::vector<lt::alert*> alerts;
    impl->session.pop_alerts(&alerts);
    for (const lt::alert* a : alerts) {
      if (const auto* lf = lt::alert_cast<lt::listen_failed_alert>(a)) {
        failure = lf->error.message();
      }
    }
    if (failure.empty()) failure = "nenhuma porta de escuta aberta";
    impl.reset();
  }
  if (impl == nullptr) {
    return Fail(Wrap(Error(failure), texts::kTorrentPortaFechada));
  }
  return std::shared_ptr<BtClient>(new BtClient(std::move(impl)));
}

int BtClient::ListenPort() const { return impl_->session.listen_port(); }

namespace {

// Drops the torrent when the run ends, and returns only once the client no longer holds it, so
// the next run of the job can add it again. The library's part file (pieces shared with files
// left out) is kept for a later run, unless the run succeeded or the job was removed.
class TorrentGuard {
 public:
  TorrentGuard(BtClient::Impl& client, const BtEnv& env) : client_(client), env_(env) {}
  TorrentGuard(const TorrentGuard&) = delete;
  TorrentGuard& operator=(const TorrentGuard&) = delete;
  ~TorrentGuard() {
    try {
      Drop(succeeded_ || (env_.removed && env_.removed()));
    } catch (const std::exception& e) {
      MOXEL_LOG("torrent: remover do cliente: {}", ExceptionText(e));
    }
  }

  // Adds the torrent; two jobs of one torrent take turns, so a duplicate waits for the other run.
  Status Add(const lt::add_torrent_params& atp, const Context& ctx) {
    while (true) {
      lt::error_code ec;
      lt::torrent_handle handle = client_.session.add_torrent(atp, ec);
      if (!ec) {
        // News of an earlier run of the same torrent must not reach this one.
        client_.Forget(handle.info_hashes());
        handle_ = std::move(handle);
        return {};
      }
      if (ec != lt::errors::duplicate_torrent) {
        return Fail(fmt::format("torrent: {}", ec.message()));
      }
      if (!ctx.WaitFor(kDuplicateRetry)) return ctx.Err();
    }
  }

  // Removes the torrent and waits until the client no longer holds it.
  void Drop(bool drop_part) {
    if (!handle_.is_valid()) return;
    const lt::info_hash_t hashes = handle_.info_hashes();
    client_.session.remove_torrent(handle_,
                                   drop_part ? lt::session::delete_partfile : lt::remove_flags_t{});
    handle_ = {};
    // A synchronous call queued behind the removal: when it answers, the torrent is out of the
    // client's list. Its storage goes later, once the library lets go of it, and its part file is
    // written a last time then: only after that may the engine remove the file or the job run
    // again.
    (void)client_.session.get_torrents();
    if (client_.storages != nullptr &&
        !client_.storages->AwaitGone(hashes.get_best(), kStorageRelease)) {
      MOXEL_LOG("torrent: o armazenamento de {} não foi liberado a tempo",
                Hex(hashes.get_best().data(), hashes.get_best().size()));
    }
    client_.Forget(hashes);
  }

  void Succeeded() { succeeded_ = true; }
  const lt::torrent_handle& handle() const { return handle_; }

 private:
  BtClient::Impl& client_;
  const BtEnv& env_;
  lt::torrent_handle handle_;
  bool succeeded_ = false;
};

// Normal priority for the chosen files that have a path, none for the rest and for the entries
// that are not listed (padding and symbolic links).
std::vector<lt::download_priority_t> Priorities(const std::vector<aria2::FileInfo>& listed,
                                                int num_files) {
  std::vector<lt::download_priority_t> out(static_cast<size_t>(num_files), lt::dont_download);
  for (const auto& file : listed) {
    if (file.Selected && !file.Path.empty() && file.Index >= 1 && file.Index <= num_files) {
      out[static_cast<size_t>(file.Index - 1)] = lt::default_priority;
    }
  }
  return out;
}

Status FollowTorrent(BtEnv& env, const Context& ctx, BtClient::Impl& client,
                     lt::add_torrent_params& atp, TorrentGuard& guard);

Status TorrentError(const lt::torrent_status& st) {
  if (!st.errc) return {};
  return Fail(fmt::format("torrent: {}", st.errc.message()));
}

}  // namespace

Status RunBt(BtEnv& env, const Context& ctx) {
  BtClient::Impl& client = env.client->impl();

  lt::add_torrent_params atp;
  if (!env.meta_path.empty()) {
    auto bytes = ReadFile(env.meta_path);
    if (!bytes) return FailWrap(bytes, texts::kTorrentSumiu);
    try {
      atp = lt::load_torrent_buffer(lt::span<char const>(bytes->data(), std::ssize(*bytes)),
                                    Limits());
    } catch (const std::exception& e) {
      return Fail(fmt::format("torrent: {}", ExceptionText(e)));
    }
  } else {
    lt::error_code ec;
    lt::parse_magnet_uri(std::string(TrimAscii(env.uri)), atp, ec);
    if (ec) return Fail(fmt::format(texts::kMagnetInvalido, ec.message()));
  }
  atp.save_path = env.folder;
  // The engine queues jobs itself; the library's own queue would hold torrents back.
  atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  atp.flags |= lt::torrent_flags::duplicate_is_error;
  // Until the choice is applied no file is wanted: a magnet's data must not start flowing the
  // moment its metadata arrives, and a metadata-only job never downloads any.
  atp.flags |= lt::torrent_flags::default_dont_download;

  // Set before adding, so the library writes nothing anywhere else and never starts on the files
  // left out.
  if (atp.ti != nullptr && !env.bt->metadata_only) {
    TorrentFacts facts = FactsOf(*atp.ti, env.folder);
    std::vector<aria2::FileInfo> files;
    env.locked([&] {
      SetInfo(*env.bt, facts);
      files = env.bt->files;
    });
    if (Status clear = NoLinkOnTheWay(env.folder, files); !clear) return clear;
    for (const auto& [index, path] : facts.renamed)
      atp.renamed_files[lt::file_index_t(index)] = path;
    atp.file_priorities = Priorities(files, atp.ti->num_files());
  }

  TorrentGuard guard(client, env);
  // A handle whose torrent has gone (the client shutting down) throws from every call.
  try {
    if (Status added = guard.Add(atp, ctx); !added) return added;
    return FollowTorrent(env, ctx, client, atp, guard);
  } catch (const std::exception& e) {
    return Fail(fmt::format("torrent: {}", ExceptionText(e)));
  }
}

namespace {

// A failed write or read of the torrent's files: the library puts the torrent into upload mode
// (a full or read-only disk) and never takes it out, as the engine does not let it manage the
// torrent; the run fails instead of waiting for ever. The data stays.
Status DiskError(const BtEnv& env, const TorrentNews& news, bool upload_mode, int& quiet_polls) {
  if (!news.error_text.empty()) {
    std::string file = news.error_file;
    if (IsInside(env.folder, file)) file = fs::path(file).lexically_relative(env.folder).string();
    return Fail(Wrap(Error(fmt::format("{}: {}", file, news.error_text)), "torrent"));
  }
  // Upload mode is seen before the alert that names the file only when it was posted between the
  // drain and the status; a second look finds it.
  if (upload_mode && ++quiet_polls > 2) return Fail(std::string(texts::kTorrentGravacaoFalhou));
  return {};
}

// The test-only peers every torrent connects to once it is added.
void ConnectPeers(const BitTorrentOptions& bto, const lt::torrent_handle& handle) {
  for (const std::string& peer : bto.peers) {
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos) continue;
    try {
      int port = 0;
      std::from_chars(peer.data() + colon + 1, peer.data() + peer.size(), port);
      handle.connect_peer(
          lt::tcp::endpoint(lt::make_address(peer.substr(0, colon)), static_cast<uint16_t>(port)));
    } catch (const std::exception& e) {
      MOXEL_LOG("torrent: par {}: {}", peer, ExceptionText(e));
    }
  }
}

// From an added torrent to the run's outcome: metadata, then the saved file or the download.
Status FollowTorrent(BtEnv& env, const Context& ctx, BtClient::Impl& client,
                     lt::add_torrent_params& atp, TorrentGuard& guard) {
  const auto& bto = env.opts->BitTorrent;
  // The guard's handle: a magnet's torrent is replaced below, and this follows it.
  const lt::torrent_handle& handle = guard.handle();
  ConnectPeers(bto, handle);

  const auto timeout =
      bto.metadata_timeout.count() > 0
          ? std::chrono::duration_cast<Context::Clock::duration>(bto.metadata_timeout)
          : std::chrono::duration_cast<Context::Clock::duration>(kDefaultMetadataTimeout);
  const auto deadline = Context::Clock::now() + timeout;
  const bool had_metadata = !env.meta_path.empty();
  while (true) {
    client.DrainAlerts();
    const lt::torrent_status st = handle.status();
    if (Status err = TorrentError(st); !err) return err;
    if (st.has_metadata) break;
    const auto left = deadline - Context::Clock::now();
    if (left <= Context::Clock::duration::zero()) return Fail(std::string(kNoSeeders));
    if (!ctx.WaitFor(std::min<Context::Clock::duration>(left, kMetadataPoll))) {
      if (ctx.Done()) return ctx.Err();
    }
  }

  const std::shared_ptr<const lt::torrent_info> ti = handle.torrent_file();
  if (ti == nullptr) return Fail(std::string(texts::kTorrentSemMetadados));
  TorrentFacts facts = FactsOf(*ti, env.folder);
  const std::string info_hash = facts.info_hash;
  const std::map<int, std::string> renamed = std::move(facts.renamed);
  std::vector<aria2::FileInfo> files;
  env.locked([&] {
    SetInfo(*env.bt, std::move(facts));
    files = env.bt->files;
  });

  if (env.bt->metadata_only) {
    lt::add_torrent_params out;
    out.ti = std::make_shared<lt::torrent_info>(*ti);
    for (const auto& tracker : handle.trackers()) out.trackers.push_back(tracker.url);
    std::vector<char> encoded;
    try {
      encoded = lt::write_torrent_file_buf(out, lt::write_flags::allow_missing_piece_layer);
    } catch (const std::exception& e) {
      return Fail(fmt::format("torrent: {}", ExceptionText(e)));
    }
    // Named by the SHA-1 of the info bytes, as the file selection looks for it, whatever hashes
    // (v1, v2 or both) the torrent has.
    const std::string path = (fs::path(env.folder) / (info_hash + ".torrent")).string();
    if (Status written = WriteFileAtomic(path, std::string_view(encoded.data(), encoded.size()));
        !written) {
      return written;
    }
    env.locked([&] {
      env.bt->meta_path = path;
      (*env.job_opts)[std::string(aria2::kOptTorrent)] = path;
      *env.job_total = 0;
    });
    guard.Succeeded();
    return {};
  }

  const std::vector<lt::download_priority_t> wanted = Priorities(files, ti->num_files());
  if (std::none_of(wanted.begin(), wanted.end(),
                   [](lt::download_priority_t p) { return p != lt::dont_download; })) {
    return Fail(std::string(texts::kTorrentNenhumEscolhido));
  }
  if (!had_metadata) {
    // A magnet's files. Nothing has been written yet: every file started unwanted. Once its
    // metadata came, the torrent wanting nothing counted as finished and told its peers so, and
    // they (seeders above all) drop such a peer for a long while; so the torrent is added anew from
    // its metadata, with the paths and the choice set before it starts, and a fresh peer list
    // (the magnet's peers, trackers and DHT again).
    if (Status clear = NoLinkOnTheWay(env.folder, files); !clear) return clear;
    guard.Drop(false);
    atp.ti = std::make_shared<lt::torrent_info>(*ti);
    for (const auto& [index, path] : renamed) atp.renamed_files[lt::file_index_t(index)] = path;
    atp.file_priorities = wanted;
    if (Status added = guard.Add(atp, ctx); !added) return added;
    ConnectPeers(bto, handle);
  }

  int64_t total = 0;
  env.locked([&] {
    total = env.bt->SelectedLength();
    *env.job_total = total;
  });

  const lt::info_hash_t hashes = handle.info_hashes();
  int quiet_polls = 0;
  uint64_t seen_news = 0;
  auto next_sample = Context::Clock::now();
  while (true) {
    const TorrentNews news = client.NewsOf(hashes);
    seen_news = news.count;
    const lt::torrent_status st = handle.status();
    if (Status err = TorrentError(st); !err) return err;
    const bool upload_mode = (st.flags & lt::torrent_flags::upload_mode) != lt::torrent_flags_t{};
    if (Status err = DiskError(env, news, upload_mode, quiet_polls); !err) return err;
    const std::vector<int64_t> progress = handle.file_progress();
    int64_t done = 0;
    for (size_t i = 0; i < progress.size() && i < wanted.size(); ++i) {
      if (wanted[i] != lt::dont_download) done += progress[i];
    }
    env.done_bytes->store(done);
    env.conns->store(st.num_peers);
    env.bt->peers.store(st.num_peers);
    env.bt->seeders.store(st.num_seeds);
    if (done >= total) {
      auto promoted = FilesPromoted(env.folder, files);
      if (!promoted) return std::unexpected(promoted.error());
      if (*promoted) {
        guard.Succeeded();
        return {};
      }
    }
    // Sampled every progress interval; news of the torrent (finished, an error) is looked at as
    // soon as the library posts it.
    if (const auto now = Context::Clock::now(); now >= next_sample) {
      next_sample = now + client.progress_every;
    }
    if (client.AwaitNews(hashes, seen_news, next_sample, ctx) == Wake::kDone) return ctx.Err();
  }
}

}  // namespace

}  // namespace moxel::nativedl
