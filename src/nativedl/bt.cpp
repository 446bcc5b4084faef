#include "nativedl/bt.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace moxel::nativedl {

namespace lt = libtorrent;
namespace fs = std::filesystem;

namespace {

constexpr auto kDefaultMetadataTimeout = std::chrono::seconds(900);
constexpr auto kMetadataPoll = std::chrono::milliseconds(200);
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
// Two jobs of one torrent (say two magnet links to it) take turns in the client: the later one
// waits until the earlier run has dropped it.
constexpr auto kDuplicateRetry = std::chrono::milliseconds(200);
constexpr std::string_view kNoSeeders =
    "torrent: ninguém mandou a lista de arquivos (o torrent pode estar sem semeadores)";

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

// The hash a saved metadata file is named by: v1 when the torrent has one, else the first 20
// bytes of the v2 hash.
std::string NameHash(const lt::info_hash_t& hashes) {
  const lt::sha1_hash best = hashes.get_best();
  return Hex(best.data(), best.size());
}

// The file's path under the folder, or empty when it would not stay inside it. libtorrent has
// already cleaned every component while reading the metadata; this is the last line.
std::string SafeJoin(const std::string& folder, const std::string& relative) {
  if (relative.empty()) return {};
  const fs::path rel = fs::path(relative).lexically_normal();
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return {};
  for (const auto& part : rel) {
    if (part == "..") return {};
  }
  return (fs::path(folder) / rel).string();
}

TorrentFacts FactsOf(const lt::torrent_info& ti, const std::string& folder) {
  TorrentFacts facts;
  facts.name = ti.name();
  facts.info_hash = Sha1Hex(ti.info_section());
  facts.magnet = lt::make_magnet_uri(ti);
  const lt::file_storage& files = ti.files();
  int index = 1;
  for (const lt::file_index_t i : files.file_range()) {
    const bool pad = files.pad_file_at(i);
    if (pad) facts.padding.insert(index);
    facts.files.push_back(aria2::FileInfo{.Index = index++,
                                          .Path = pad ? "" : SafeJoin(folder, files.file_path(i)),
                                          .Length = files.file_size(i),
                                          .Selected = !pad});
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
        for (int64_t count = 0; count < kMaxRangeNumbers; ++count) {
          out.insert(n);
          if (n == last) break;
          ++n;
        }
      }
    } else if (int64_t n = 0; ReadInt(TrimAscii(part), n)) {
      out.insert(n);
    }
    if (comma == std::string_view::npos) break;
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
  bt.files = std::move(facts.files);
  for (auto& file : bt.files) {
    file.Selected = !facts.padding.contains(file.Index) && bt.IsSelected(file.Index);
  }
}

Status LoadMeta(BtPart& bt, const std::string& folder) {
  auto bytes = ReadFile(bt.meta_path);
  if (!bytes) return std::unexpected(bytes.error());
  auto facts = ReadTorrent(*bytes, folder);
  if (!facts) return FailWrap(facts, bt.meta_path);
  SetInfo(bt, std::move(*facts));
  return {};
}

bool FilesPromoted(const std::vector<aria2::FileInfo>& files) {
  for (const auto& file : files) {
    if (!file.Selected || file.Path.empty()) continue;
    std::error_code ec;
    if (!fs::is_regular_file(file.Path, ec)) return false;
  }
  for (const auto& file : files) {
    if (!file.Selected || file.Path.empty()) continue;
    (void)::chmod(file.Path.c_str(), 0644);
  }
  return true;
}

struct BtClient::Impl {
  lt::session session;
  // Alerts are only drained, never read by two callers at once.
  std::mutex alerts_mu;

  explicit Impl(lt::session_params params) : session(std::move(params)) {}

  // Keeps the library's queue from growing; the few severe messages go to the log.
  void DrainAlerts() {
    std::lock_guard lock(alerts_mu);
    std::vector<lt::alert*> alerts;
    session.pop_alerts(&alerts);
    for (const lt::alert* a : alerts) {
      if (lt::alert_cast<lt::listen_failed_alert>(a) != nullptr ||
          lt::alert_cast<lt::file_error_alert>(a) != nullptr ||
          lt::alert_cast<lt::torrent_error_alert>(a) != nullptr) {
        MOXEL_LOG("torrent: {}", a->message());
      }
    }
  }
};

BtClient::BtClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BtClient::~BtClient() = default;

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
    pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
    impl = std::make_unique<Impl>(lt::session_params(std::move(pack)));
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
    return Fail(Wrap(Error(failure), "torrent: não deu para abrir a porta de conexão"));
  }
  return std::shared_ptr<BtClient>(new BtClient(std::move(impl)));
}

int BtClient::ListenPort() const { return impl_->session.listen_port(); }

namespace {

// Drops the torrent when the run ends, and returns only once the client no longer holds it, so
// the next run of the job can add it again.
class TorrentGuard {
 public:
  explicit TorrentGuard(lt::session& session) : session_(session) {}
  TorrentGuard(const TorrentGuard&) = delete;
  TorrentGuard& operator=(const TorrentGuard&) = delete;
  ~TorrentGuard() {
    if (!handle_.is_valid()) return;
    try {
      session_.remove_torrent(handle_);
      // A synchronous call queued behind the removal: when it answers, the removal is done.
      (void)session_.get_torrents();
    } catch (const std::exception& e) {
      MOXEL_LOG("torrent: remover do cliente: {}", ExceptionText(e));
    }
  }
  void Set(lt::torrent_handle handle) { handle_ = std::move(handle); }
  const lt::torrent_handle& handle() const { return handle_; }

 private:
  lt::session& session_;
  lt::torrent_handle handle_;
};

// Normal priority for the chosen files, none for the rest and for padding.
std::vector<lt::download_priority_t> Priorities(const BtPart& bt, const lt::torrent_info& ti) {
  std::vector<lt::download_priority_t> out(static_cast<size_t>(ti.num_files()), lt::dont_download);
  const lt::file_storage& files = ti.files();
  for (size_t i = 0; i < out.size(); ++i) {
    if (!files.pad_file_at(lt::file_index_t(static_cast<int>(i))) &&
        bt.IsSelected(static_cast<int64_t>(i) + 1)) {
      out[i] = lt::default_priority;
    }
  }
  return out;
}

Status FollowTorrent(BtEnv& env, const Context& ctx, BtClient::Impl& client,
                     const lt::torrent_handle& handle);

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
    if (!bytes) return FailWrap(bytes, "torrent: o arquivo .torrent sumiu");
    try {
      atp = lt::load_torrent_buffer(lt::span<char const>(bytes->data(), std::ssize(*bytes)),
                                    Limits());
    } catch (const std::exception& e) {
      return Fail(fmt::format("torrent: {}", ExceptionText(e)));
    }
  } else {
    lt::error_code ec;
    lt::parse_magnet_uri(std::string(TrimAscii(env.uri)), atp, ec);
    if (ec) return Fail(fmt::format("magnet inválido: {}", ec.message()));
  }
  atp.save_path = env.folder;
  // The engine queues jobs itself; the library's own queue would hold torrents back.
  atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  atp.flags |= lt::torrent_flags::duplicate_is_error;
  // Until the choice is applied no file is wanted: a magnet's data must not start flowing the
  // moment its metadata arrives, and a metadata-only job never downloads any.
  atp.flags |= lt::torrent_flags::default_dont_download;

  // Set before adding, so the files left out are never started on.
  if (atp.ti != nullptr && !env.bt->metadata_only)
    atp.file_priorities = Priorities(*env.bt, *atp.ti);

  TorrentGuard guard(client.session);
  while (true) {
    lt::error_code ec;
    lt::torrent_handle handle = client.session.add_torrent(atp, ec);
    if (!ec) {
      guard.Set(std::move(handle));
      break;
    }
    if (ec != lt::errors::duplicate_torrent) return Fail(fmt::format("torrent: {}", ec.message()));
    if (!ctx.WaitFor(kDuplicateRetry)) return ctx.Err();
  }
  const lt::torrent_handle& handle = guard.handle();
  // A handle whose torrent has gone (the client shutting down) throws from every call.
  try {
    return FollowTorrent(env, ctx, client, handle);
  } catch (const std::exception& e) {
    return Fail(fmt::format("torrent: {}", ExceptionText(e)));
  }
}

namespace {

// From an added torrent to the run's outcome: metadata, then the saved file or the download.
Status FollowTorrent(BtEnv& env, const Context& ctx, BtClient::Impl& client,
                     const lt::torrent_handle& handle) {
  const auto& bto = env.opts->BitTorrent;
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

  const auto timeout =
      bto.metadata_timeout.count() > 0
          ? std::chrono::duration_cast<Context::Clock::duration>(bto.metadata_timeout)
          : std::chrono::duration_cast<Context::Clock::duration>(kDefaultMetadataTimeout);
  const auto deadline = Context::Clock::now() + timeout;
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
  if (ti == nullptr) return Fail("torrent: metadados indisponíveis");
  TorrentFacts facts = FactsOf(*ti, env.folder);
  env.locked([&] { SetInfo(*env.bt, std::move(facts)); });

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
    const std::string path =
        (fs::path(env.folder) / (NameHash(ti->info_hashes()) + ".torrent")).string();
    if (Status written = WriteFileAtomic(path, std::string_view(encoded.data(), encoded.size()));
        !written) {
      return written;
    }
    env.locked([&] {
      env.bt->meta_path = path;
      (*env.job_opts)[std::string(aria2::kOptTorrent)] = path;
      *env.job_total = 0;
    });
    return {};
  }

  const std::vector<lt::download_priority_t> wanted = Priorities(*env.bt, *ti);
  if (std::none_of(wanted.begin(), wanted.end(),
                   [](lt::download_priority_t p) { return p != lt::dont_download; })) {
    return Fail("torrent: nenhum arquivo escolhido");
  }
  handle.prioritize_files(wanted);

  int64_t total = 0;
  env.locked([&] {
    total = env.bt->SelectedLength();
    *env.job_total = total;
  });

  while (true) {
    client.DrainAlerts();
    const lt::torrent_status st = handle.status();
    if (Status err = TorrentError(st); !err) return err;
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
      std::vector<aria2::FileInfo> files;
      env.locked([&] { files = env.bt->files; });
      if (FilesPromoted(files)) return {};
    }
    if (!ctx.WaitFor(kProgressEvery) && ctx.Done()) return ctx.Err();
  }
}

}  // namespace

}  // namespace moxel::nativedl
