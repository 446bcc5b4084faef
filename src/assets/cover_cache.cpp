/*
 * Turns a system and a game name into a PNG on disk. CoverFor answers from the saved PNG or a
 * recent miss marker when it can; otherwise it takes the cover's KeyLock, then a lookup slot, gets
 * an address from findCoverURL, downloads to a part file and renames it into place. Slots, key
 * locks and repository indexes live in one CoverShared, each group under its own mutex, and no
 * network call runs while one of those three is held.
 */
#include "assets/cover_cache.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "assets/fetcher.h"
#include "assets/raw_names.h"
#include "assets/systems.h"
#include "assets/title.h"
#include "base/files.h"
#include "base/text.h"
#include "base/user_texts.h"

namespace moxel::assets {
namespace fs = std::filesystem;

namespace {

constexpr auto kMissLifetime = std::chrono::seconds(604800);
constexpr auto kIndexLimit = std::chrono::seconds(120);
// Holds no zero byte, so the view built from the literal keeps all 8 bytes, as many as
// BeginsWithPng reads.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

bool IsFile(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool BeginsWithPng(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  in.read(head, sizeof head);
  return in.gcount() == sizeof head && std::string_view(head, sizeof head) == kPngSignature;
}

}  // namespace

Error ErrNoCover() { return Error(kNoCover, std::string(texts::kSemCapa)); }

std::string CoverKey(std::string_view system, std::string_view name) {
  std::string input(system);
  // The zero byte keeps the pair unambiguous: without it, "ab" with "c" and "a" with "bc" would
  // hash alike.
  input.push_back('\0');
  input += LowerUnicode(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool CoverShared::AcquireSlot(const Context& ctx) {
  // Registered before the lock is taken and so dropped after it is released: the callback needs
  // slots_mu_ itself.
  Context::Registration wake = ctx.OnCancel([this] {
    // Taking the mutex keeps the wake-up from falling between a waiter's check of ctx and its
    // sleep, where it would be lost.
    std::lock_guard lock(slots_mu_);
    slots_cv_.notify_all();
  });
  std::unique_lock lock(slots_mu_);
  const auto ready = [&] { return free_ > 0 || ctx.Done(); };
  if (auto deadline = ctx.Deadline()) {
    slots_cv_.wait_until(lock, *deadline, ready);
  } else {
    slots_cv_.wait(lock, ready);
  }
  if (ctx.Done()) return false;
  --free_;
  return true;
}

void CoverShared::ReleaseSlot() {
  {
    std::lock_guard lock(slots_mu_);
    ++free_;
  }
  slots_cv_.notify_all();
}

CoverShared::KeyLock::KeyLock(CoverShared& shared, std::string key)
    : shared_(shared), key_(std::move(key)) {
  {
    std::lock_guard lock(shared_.locks_mu_);
    Held& held = shared_.locks_[key_];
    if (!held.mu) held.mu = std::make_shared<std::mutex>();
    // Counted before the wait below, so the entry outlives the present holder: with one waiter,
    // holders goes 2, 1, 0 and only the last step erases it.
    ++held.holders;
    mu_ = held.mu;
  }
  // Waits outside locks_mu_, or one slow cover would hold up callers of other keys.
  mu_->lock();
}

CoverShared::KeyLock::~KeyLock() {
  mu_->unlock();
  std::lock_guard lock(shared_.locks_mu_);
  auto it = shared_.locks_.find(key_);
  if (it != shared_.locks_.end() && --it->second.holders == 0) shared_.locks_.erase(it);
}

size_t CoverShared::KeyLocks() {
  std::lock_guard lock(locks_mu_);
  return locks_.size();
}

std::shared_ptr<CoverIndexEntry> CoverShared::Index(const std::string& repo) {
  std::lock_guard lock(index_mu_);
  auto& entry = indexes_[repo];
  if (!entry) entry = std::make_shared<CoverIndexEntry>();
  return entry;
}

void CoverShared::DropIndex(const std::string& repo,
                            const std::shared_ptr<CoverIndexEntry>& entry) {
  std::lock_guard lock(index_mu_);
  // Two callers may share failed entry E1. If the first drops it and a third puts in E2, the
  // second finds E2 here and leaves it alone.
  if (auto it = indexes_.find(repo); it != indexes_.end() && it->second == entry) {
    indexes_.erase(it);
  }
}

std::shared_ptr<CoverShared> ProcessCoverShared() {
  static const std::shared_ptr<CoverShared> shared = std::make_shared<CoverShared>();
  return shared;
}

// ---- Fetcher members ----

CoverShared& Fetcher::Covers() const {
  return options_.covers ? *options_.covers : *ProcessCoverShared();
}

std::pair<std::string, bool> Fetcher::headOK(const Context& ctx, const std::string& url) const {
  http::Request request;
  request.method = "HEAD";
  request.url = url;
  auto response = client_.Do(ctx, std::move(request));
  if (!response) return {"", false};
  return {url, response->status == 200};
}

Result<std::vector<std::string>> Fetcher::coverIndex(const std::string& repo) const {
  CoverShared& shared = Covers();
  auto entry = shared.Index(repo);
  std::vector<std::string> names;
  std::optional<Error> err;
  {
    std::lock_guard lock(entry->mu);
    // The first caller loads under entry->mu; those waiting then find loaded set and share its
    // names or its error without another request.
    if (!entry->loaded) {
      // Not the caller's context: one caller giving up must not fail the load for the others.
      const Context ctx = Context::WithTimeout(own_ctx_, kIndexLimit);
      auto loaded = FetchIndex(ctx, repo);
      if (loaded) {
        entry->names = std::move(*loaded);
      } else {
        entry->err = loaded.error();
      }
      entry->loaded = true;
    }
    names = entry->names;
    err = entry->err;
  }
  if (err) {
    // Later calls get a new entry and load again; a kept one would go on repeating this error.
    shared.DropIndex(repo, entry);
    return Fail(*err);
  }
  return names;
}

Result<std::string> Fetcher::findCoverURL(const Context& ctx, std::string_view repo,
                                          std::string_view name) const {
  std::string segment(repo);
  // Only the image URL takes underscores ("A - B" gives "A_-_B"); coverIndex gets the name with
  // its spaces.
  std::replace(segment.begin(), segment.end(), ' ', '_');
  const std::string probe = LibretroSafe(std::string(TrimAscii(StripKnownExtensions(name))));
  if (auto [url, ok] = headOK(ctx, RawImageURL(segment, EncodeRawPath(probe + ".png"))); ok) {
    return url;
  }
  if (auto hit = ProbeRawURL(ctx, segment, StripExtAndTrailingParens(probe))) return *hit;
  // A probe cut short by cancellation looks like a miss. Stopping here keeps it from starting an
  // index load, which runs on own_ctx_ and ignores the caller's ctx.
  if (ctx.Done()) return Fail(ctx.Err().error());
  auto names = coverIndex(std::string(repo));
  if (!names) return Fail(names.error());
  const FuzzyResult match = FuzzyMatch(NormalizeROMName(name), *names);
  if (match.found) return RawImageURL(segment, EncodeRawPath(match.match + ".png"));
  return Fail(ErrNoCover());
}

Result<fs::path> Fetcher::CoverFor(const Context& ctx, std::string_view system,
                                   std::string_view name) const {
  const auto repo = RepoName(system);
  if (!repo) return Fail(ErrNoCover());
  const std::string key = CoverKey(system, name);
  const fs::path dir = options_.cache_dir / "capas";
  const fs::path png = dir / (key + ".png");
  const fs::path miss = dir / (key + ".none");
  if (IsFile(png)) return png;
  // Goes by the marker's age: 6 days is 518400 s, under 604800, and still fresh; 8 days is 691200
  // s and is looked up again. An absent marker sets ec and is not fresh.
  const auto fresh_miss = [&] {
    std::error_code ec;
    const auto mtime = fs::last_write_time(miss, ec);
    if (ec) return false;
    return options_.now() - std::chrono::file_clock::to_sys(mtime) < kMissLifetime;
  };
  if (fresh_miss()) return Fail(ErrNoCover());

  CoverShared& shared = Covers();
  // Key first, slot second: callers waiting for the same cover then use up none of the slots.
  const CoverShared::KeyLock held(shared, key);
  if (IsFile(png)) return png;
  if (!shared.AcquireSlot(ctx)) return Fail(ctx.Err().error());
  // Gives the slot back on every return below, and before the key lock, since it is declared
  // later.
  struct Slot {
    CoverShared& shared;
    ~Slot() { shared.ReleaseSlot(); }
  } slot{shared};

  if (Status made = MakeDirs(dir, 0755); !made) return Fail(made.error());
  auto url = findCoverURL(ctx, *repo, name);
  if (!url) {
    // Only a finished search proves a miss. A marker written after a failed listing or a
    // cancellation could hide an existing cover for 7 days.
    if (!ctx.Done() && IsKind(url.error(), kNoCover)) {
      (void)WriteFileAtomic(miss, "", {.mode = 0644, .durable = false});
    }
    return Fail(url.error());
  }
  // Into a name of its own first: only a PNG becomes the cover kept for good. A 200 error page
  // saved as the cover would never be looked up again.
  const fs::path part = dir / ("." + key + ".part");
  if (Status got = DownloadFile(ctx, *url, part); !got) return Fail(got.error());
  if (!BeginsWithPng(part)) {
    std::error_code ec;
    fs::remove(part, ec);
    return Fail(fmt::format(texts::kCapaNaoPng, key));
  }
  std::error_code ec;
  // Both names are in one directory, so the rename swaps in a whole file; the IsFile check made
  // without the lock can't meet a half-written one.
  fs::rename(part, png, ec);
  if (ec) {
    fs::remove(part, ec);
    return Fail(fmt::format("capa: rename: {}", ec.message()));
  }
  return png;
}

}  // namespace moxel::assets
