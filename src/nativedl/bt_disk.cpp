#include "nativedl/bt_disk.h"

#include <functional>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/storage_defs.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nativedl/bt_direct.h"

namespace moxel::nativedl {

namespace {

using HashHandler =
    std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)>;

// Bytes of blocks that came ahead of their turn one torrent may hold: peers send blocks as their
// disks read them, a few places out of order. Past it, a piece is read back instead.
constexpr int64_t kMaxParked = 4 << 20;

// One piece whose blocks are being written.
struct Piece {
  // The SHA-1 of the piece's bytes from its start, as handed to the writes; gone once a block
  // was written twice or out of line, a write failed, or the files changed under the piece.
  std::optional<lt::hasher> sha;
  int hashed = 0;  // bytes fed to `sha`
  // Copies of blocks written ahead of `hashed`, by offset, fed to `sha` when their turn comes.
  std::map<int, std::vector<char>> parked;
  int pending = 0;  // writes handed to the wrapped back end and not answered yet
  // A hash asked for while writes were pending: answered when the last of them is.
  HashHandler waiting;
  lt::disk_job_flags_t waiting_flags;

  bool Idle() const { return !sha && pending == 0 && !waiting; }
};

// What a write's answer leaves to do: a hash that waited for it, answered from the digest when
// the running hash held, else read back.
struct FollowUp {
  HashHandler waiting;
  lt::disk_job_flags_t flags;
  std::optional<lt::sha1_hash> digest;
};

// The running hashes of one torrent's storage. Write handlers hold it, so it outlives the
// torrent's removal; `removed` then tells them to leave it alone. Guarded by the back end's mutex.
struct Storage {
  lt::storage_index_t index;
  lt::sha1_hash info_hash;
  int piece_length = 0;
  int64_t total_size = 0;
  bool removed = false;
  int64_t parked_bytes = 0;
  std::map<lt::piece_index_t, Piece> pieces;

  int PieceSize(lt::piece_index_t piece) const {
    const int64_t start = static_cast<int64_t>(static_cast<int>(piece)) * piece_length;
    const int64_t left = total_size - start;
    return static_cast<int>(left < piece_length ? left : piece_length);
  }

  void Unpark(Piece& p) {
    for (const auto& [offset, block] : p.parked) parked_bytes -= std::ssize(block);
    p.parked.clear();
  }

  // The piece's running hash is of no more use; the piece is forgotten once nothing waits on it.
  void Drop(std::map<lt::piece_index_t, Piece>::iterator it) {
    Unpark(it->second);
    it->second.sha.reset();
    if (it->second.Idle()) pieces.erase(it);
  }

  void DropAll() {
    for (auto it = pieces.begin(); it != pieces.end();) Drop(it++);
  }

  // A block is about to be handed to the wrapped back end: its bytes join the piece's hash, now
  // or once the blocks before it came.
  void Write(lt::peer_request const& r, char const* buf) {
    auto [it, fresh] = pieces.try_emplace(r.piece);
    Piece& p = it->second;
    ++p.pending;
    if (fresh) p.sha.emplace();
    // A piece written from its start again (after a failed hash, say) starts a new hash, once no
    // earlier write of it is still on its way to the file.
    if (!fresh && r.start == 0 && p.pending == 1 && !p.waiting && (!p.sha || p.hashed > 0)) {
      Unpark(p);
      p.sha.emplace();
      p.hashed = 0;
    }
    const bool fits = r.start % lt::default_block_size == 0 && r.length > 0 &&
                      r.start + r.length <= PieceSize(r.piece);
    if (!p.sha || p.waiting || !fits || r.start < p.hashed || p.parked.contains(r.start)) {
      Drop(it);
      return;
    }
    if (r.start > p.hashed) {
      if (parked_bytes + r.length > kMaxParked) {
        Drop(it);
        return;
      }
      p.parked.emplace(r.start, std::vector<char>(buf, buf + r.length));
      parked_bytes += r.length;
      return;
    }
    p.sha->update(buf, r.length);
    p.hashed += r.length;
    for (auto next = p.parked.begin(); next != p.parked.end() && next->first == p.hashed;
         next = p.parked.erase(next)) {
      p.sha->update(next->second.data(), static_cast<int>(next->second.size()));
      p.hashed += static_cast<int>(next->second.size());
      parked_bytes -= std::ssize(next->second);
    }
  }

  // A write of the piece was answered: a failure ends its running hash, and a hash waiting for
  // the last write is due now.
  FollowUp Written(lt::piece_index_t piece, lt::storage_error const& error) {
    FollowUp out;
    if (removed) return out;
    auto it = pieces.find(piece);
    if (it == pieces.end()) return out;
    Piece& p = it->second;
    --p.pending;
    if (error) {
      Unpark(p);
      p.sha.reset();
    }
    if (p.pending > 0) return out;
    if (p.waiting) {
      out.waiting = std::move(p.waiting);
      out.flags = p.waiting_flags;
      if (p.sha && p.hashed == PieceSize(piece)) out.digest = p.sha->final();
      Unpark(p);
      pieces.erase(it);
    } else if (!p.sha) {
      pieces.erase(it);
    }
    return out;
  }
};

class HashingDisk final : public lt::disk_interface {
 public:
  HashingDisk(lt::io_context& ios, std::unique_ptr<lt::disk_interface> inner,
              std::shared_ptr<DiskCounts> counts, std::shared_ptr<HeldStorages> held)
      : ios_(ios), inner_(std::move(inner)), counts_(std::move(counts)), held_(std::move(held)) {}

  ~HashingDisk() override {
    std::lock_guard lock(*mu_);
    for (auto& [index, storage] : storages_) storage->removed = true;
  }

  lt::storage_holder new_torrent(lt::storage_params const& p,
                                 std::shared_ptr<void> const& torrent) override {
    lt::storage_holder held = inner_->new_torrent(p, torrent);
    const lt::storage_index_t index = held;
    direct_->Add(index, p);
    auto storage = std::make_shared<Storage>();
    storage->index = index;
    storage->info_hash = p.info_hash;
    storage->piece_length = p.files.piece_length();
    storage->total_size = p.files.total_size();
    {
      std::lock_guard lock(*mu_);
      storages_[index] = std::move(storage);
      holders_[index] = std::move(held);
    }
    if (held_ != nullptr) held_->Add(p.info_hash);
    return lt::storage_holder(index, *this);
  }

  void remove_torrent(lt::storage_index_t index) override {
    std::optional<lt::sha1_hash> info_hash;
    {
      lt::storage_holder held;
      {
        std::lock_guard lock(*mu_);
        if (auto it = storages_.find(index); it != storages_.end()) {
          it->second->removed = true;
          it->second->pieces.clear();
          info_hash = it->second->info_hash;
          storages_.erase(it);
        }
        if (auto it = holders_.find(index); it != holders_.end()) {
          held = std::move(it->second);
          holders_.erase(it);
        }
      }
      direct_->Remove(index);
      // Dropping the wrapped back end's holder removes the torrent there.
    }
    if (held_ != nullptr && info_hash) held_->Remove(*info_hash);
  }

  void async_read(lt::storage_index_t storage, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t flags) override {
    inner_->async_read(storage, r, std::move(handler), flags);
  }

  bool async_write(lt::storage_index_t index, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags) override {
    std::shared_ptr<Storage> storage;
    {
      std::lock_guard lock(*mu_);
      storage = Find(index);
      // The bytes hashed are the very bytes the wrapped back end is handed below.
      if (storage != nullptr) storage->Write(r, buf);
    }
    if (storage == nullptr) {
      return inner_->async_write(index, r, buf, std::move(o), std::move(handler), flags);
    }
    auto written = [this, mu = mu_, storage, piece = r.piece,
                    handler = std::move(handler)](lt::storage_error const& error) {
      FollowUp next;
      {
        std::lock_guard lock(*mu);
        next = storage->Written(piece, error);
      }
      // A hash waits only while the storage, and so this back end, is still there.
      if (next.waiting) FollowUpOn(*storage, piece, std::move(next));
      handler(error);
    };
    lt::storage_error error;
    const DirectWrites::Outcome done = direct_->Write(index, r, buf, error);
    if (done != DirectWrites::Outcome::kFallBack) {
      if (counts_ != nullptr && done == DirectWrites::Outcome::kWritten) ++counts_->written_direct;
      // Answered later on the network thread, as the library answers its own writes; the block
      // held no buffer of the back end, so the peer is never asked to wait.
      lt::post(ios_, [written = std::move(written), error] { written(error); });
      return false;
    }
    if (counts_ != nullptr) ++counts_->written_by_library;
    return inner_->async_write(index, r, buf, std::move(o), std::move(written), flags);
  }

  void async_hash(lt::storage_index_t index, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags, HashHandler handler) override {
    if (Streamed(index, piece, v2, flags, handler)) return;
    ReadBack(index, piece, v2, flags, std::move(handler));
  }

  void async_hash2(
      lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)>
          handler) override {
    inner_->async_hash2(storage, piece, offset, flags, std::move(handler));
  }

  void async_move_storage(
      lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    DropHashes(storage);
    direct_->Stop(storage);
    inner_->async_move_storage(storage, std::move(p), flags, std::move(handler));
  }

  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    DropHashes(storage);
    direct_->Close(storage);
    inner_->async_release_files(storage, std::move(handler));
  }

  void async_check_files(
      lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
      lt::aux::vector<std::string, lt::file_index_t> links,
      std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    // What is on disk is checked by reading it back, never from an earlier stream.
    DropHashes(storage);
    const uint64_t token = direct_->BeginChange(storage);
    inner_->async_check_files(storage, resume_data, std::move(links),
                              [direct = direct_, storage, token, handler = std::move(handler)](
                                  lt::status_t status, lt::storage_error const& error) {
                                direct->EndChange(storage, token);
                                handler(status, error);
                              });
  }

  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    DropHashes(storage);
    direct_->Close(storage);
    inner_->async_stop_torrent(storage, std::move(handler));
  }

  void async_rename_file(
      lt::storage_index_t storage, lt::file_index_t index, std::string name,
      std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    DropHashes(storage);
    const uint64_t token = direct_->BeginChange(storage);
    inner_->async_rename_file(
        storage, index, std::move(name),
        [direct = direct_, storage, token, handler = std::move(handler)](
            std::string const& name, lt::file_index_t file, lt::storage_error const& error) {
          // Reopened by its new name on the next write.
          if (!error) direct->Renamed(storage, token, file, name);
          direct->EndChange(storage, token);
          handler(name, file, error);
        });
  }

  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override {
    DropHashes(storage);
    direct_->Stop(storage);
    inner_->async_delete_files(storage, options, std::move(handler));
  }

  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    // Pieces shared with other files may move between the part file and the files.
    DropHashes(storage);
    const uint64_t token = direct_->BeginChange(storage);
    inner_->async_set_file_priority(
        storage, std::move(prio),
        [direct = direct_, storage, token, handler = std::move(handler)](
            lt::storage_error const& error,
            lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio) {
          // The priorities the library's back end now holds, whatever came of the change.
          direct->PrioritiesSet(storage, token, prio);
          direct->EndChange(storage, token);
          handler(error, std::move(prio));
        });
  }

  void async_clear_piece(lt::storage_index_t index, lt::piece_index_t piece,
                         std::function<void(lt::piece_index_t)> handler) override {
    {
      std::lock_guard lock(*mu_);
      if (std::shared_ptr<Storage> storage = Find(index); storage != nullptr) {
        if (auto it = storage->pieces.find(piece); it != storage->pieces.end()) storage->Drop(it);
      }
    }
    inner_->async_clear_piece(index, piece, std::move(handler));
  }

  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner_->get_status(storage);
  }

  void abort(bool wait) override { inner_->abort(wait); }
  void submit_jobs() override { inner_->submit_jobs(); }
  void settings_updated() override { inner_->settings_updated(); }

 private:
  // Callers hold mu_.
  std::shared_ptr<Storage> Find(lt::storage_index_t index) const {
    auto it = storages_.find(index);
    return it == storages_.end() ? nullptr : it->second;
  }

  void DropHashes(lt::storage_index_t index) {
    std::lock_guard lock(*mu_);
    if (std::shared_ptr<Storage> storage = Find(index); storage != nullptr) storage->DropAll();
  }

  // Answers the hash from the piece's running hash, now or once its pending writes are done;
  // false when the piece must be read back instead.
  bool Streamed(lt::storage_index_t index, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                lt::disk_job_flags_t flags, HashHandler& handler) {
    std::lock_guard lock(*mu_);
    std::shared_ptr<Storage> storage = Find(index);
    if (storage == nullptr) return false;
    auto it = storage->pieces.find(piece);
    if (it == storage->pieces.end()) return false;
    Piece& p = it->second;
    const bool whole = p.sha && p.hashed == storage->PieceSize(piece) && !p.waiting;
    if (!whole || !v2.empty() || !(flags & lt::disk_interface::v1_hash)) {
      storage->Drop(it);
      return false;
    }
    if (p.pending > 0) {
      p.waiting = std::move(handler);
      p.waiting_flags = flags;
      return true;
    }
    Answer(p.sha->final(), piece, std::move(handler));
    storage->pieces.erase(it);
    return true;
  }

  // Posted on the network thread, as the library expects of every answer.
  void Answer(lt::sha1_hash digest, lt::piece_index_t piece, HashHandler handler) {
    if (counts_ != nullptr) ++counts_->streamed;
    lt::post(ios_, [handler = std::move(handler), piece, digest] {
      handler(piece, digest, lt::storage_error());
    });
  }

  void ReadBack(lt::storage_index_t index, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                lt::disk_job_flags_t flags, HashHandler handler) {
    if (counts_ != nullptr) ++counts_->read_back;
    inner_->async_hash(index, piece, v2, flags, std::move(handler));
  }

  void FollowUpOn(const Storage& storage, lt::piece_index_t piece, FollowUp next) {
    if (next.digest) {
      Answer(*next.digest, piece, std::move(next.waiting));
      return;
    }
    ReadBack(storage.index, piece, {}, next.flags, std::move(next.waiting));
    inner_->submit_jobs();
  }

  lt::io_context& ios_;
  std::unique_ptr<lt::disk_interface> inner_;
  std::shared_ptr<DiskCounts> counts_;
  std::shared_ptr<HeldStorages> held_;
  // Shared with the write handlers, which may outlive this back end in the library's queue.
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::map<lt::storage_index_t, std::shared_ptr<Storage>> storages_;
  std::map<lt::storage_index_t, lt::storage_holder> holders_;
  // Shared with the handlers of changes, which may outlive this back end too.
  std::shared_ptr<DirectWrites> direct_ = std::make_shared<DirectWrites>();
};

}  // namespace

void HeldStorages::Add(const lt::sha1_hash& hash) {
  std::lock_guard lock(mu_);
  held_.insert(hash);
}

void HeldStorages::Remove(const lt::sha1_hash& hash) {
  {
    std::lock_guard lock(mu_);
    if (auto it = held_.find(hash); it != held_.end()) held_.erase(it);
  }
  cv_.notify_all();
}

bool HeldStorages::AwaitGone(const lt::sha1_hash& hash, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return !held_.contains(hash); });
}

lt::disk_io_constructor_type StreamHashingDisk(std::shared_ptr<DiskCounts> counts,
                                               std::shared_ptr<HeldStorages> held) {
  return [counts, held](lt::io_context& ios, lt::settings_interface const& settings,
                        lt::counters& stats) -> std::unique_ptr<lt::disk_interface> {
    return std::make_unique<HashingDisk>(ios, lt::default_disk_io_constructor(ios, settings, stats),
                                         counts, held);
  };
}

}  // namespace moxel::nativedl
