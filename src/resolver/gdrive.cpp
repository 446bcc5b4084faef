/*
 * Turns a Drive file id into a direct download link and lists a Drive folder tree as one flat,
 * sorted result. ListGDriveFolder looks in a cache, fetches the root with retries and walks the
 * subfolders on a work queue, merging all levels into one Walk under its mutex. A single level
 * comes from the Drive API when a key is configured, else from the embedded folder view. The API
 * route fetches the oldest and newest pages first, then reads the time between them in parallel
 * slices that share a FastListing. Errors carry kinds, and the retry loops use them to tell final
 * answers from passing ones.
 */
#include "resolver/gdrive.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/http/media_type.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "base/work_queue.h"
#include "config/service_keys.h"
#include "resolver/gdrive_embed.h"
#include "resolver/gdrive_fast.h"
#include "resolver/gdrive_page.h"
#include "resolver/hosts.h"

namespace moxel::resolver {
namespace {

using namespace std::chrono;

// Body limits in bytes: 64 KiB for the file probe, 16 MiB for HTML pages and 32 MiB for API
// answers. CappedGet asks to keep the first bytes on overflow. HTML callers pass the truncated
// flag on as a cut level, whereas JSON cut short fails in the parser.
constexpr int64_t kProbeCap = int64_t{64} << 10;
constexpr int64_t kPageCap = int64_t{16} << 20;
constexpr int64_t kAPICap = int64_t{32} << 20;

constexpr std::string_view kFileNotFound = texts::kDriveArquivoNaoEncontrado;
constexpr std::string_view kFileForbidden = texts::kDriveSemPermissao;
constexpr std::string_view kFileIsPage = texts::kDriveNaoLiberou;
constexpr std::string_view kNotAFolder = texts::kDriveNaoEPasta;
constexpr std::string_view kTooManyFiles =
    "google drive: a pasta tem arquivos demais para ler de uma vez";
constexpr std::string_view kPageUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 "
    "Safari/537.36";

http::Client MakeClient(milliseconds timeout, const http::ConnectCheck& check) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.connect_check = check;
  o.proxy = http::Proxy::kEnvironment;
  return http::Client(std::move(o));
}

http::Request CappedGet(std::string url, int64_t cap) {
  http::Request req;
  req.url = std::move(url);
  req.max_body = cap;
  req.overflow = http::Overflow::kKeepFirst;
  return req;
}

// A network time-out of the request itself, not the end of the caller's own context.
bool isTimeout(const Error& err, const Context& ctx) {
  return IsKind(err, kDeadlineExceeded) && !ctx.Done();
}

// Falls back to a cancelled error when the context reports none. Callers also come here after a
// refused sleep or a task that left no result, and they need an error in either case.
Error CtxError(const Context& ctx) {
  Status st = ctx.Err();
  return st ? Error(kCancelled, "context canceled") : st.error();
}

// The last path element of a disposition file name; "." and "/" give none.
std::string DispositionHint(const http::Headers& headers) {
  auto value = headers.Get("Content-Disposition");
  if (!value) return {};
  http::MediaType mt = http::ParseMediaType(*value);
  if (mt.malformed) return {};
  std::string name = mt.Param("filename*");
  if (name.empty()) name = mt.Param("filename");
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name == ".") return {};
  return name;
}

std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

Error GDriveNotFoundError() {
  return Error(kGDriveNotFound, std::string(texts::kDrivePastaNaoEncontrada));
}
Error GDriveEmbedTimeoutError() {
  return Error(kGDriveEmbedTimeout, std::string(texts::kDriveDemorou));
}
Error GDriveBadKeyError() { return Error(kGDriveBadKey, std::string(texts::kDriveChaveInvalida)); }
Error GDriveAPIDisabledError() {
  return Error(kGDriveAPIDisabled,
               fmt::format(texts::kDriveApiDesativada, kGoogleCloudConsoleHost));
}
Error GDriveOnlyStartError() {
  return Error(kGDriveOnlyStart, std::string(texts::kDriveSoMostrouComeco));
}
Error GDrivePageNoListError() {
  return Error(kGDrivePageNoList, std::string(texts::kDrivePaginaSemLista));
}
// Keeps the inner error's text, so the user still reads the cause, while the new kind tells
// callers that some entries were found.
Error GDrivePartialError(const Error& inner) {
  return WrapKind(inner, kGDrivePartial, inner.Text());
}
// Kinds for which fetchGDriveFolderRetry makes no further attempt. The embed time-out is among
// them, so a folder view that is too slow is asked for only once.
bool isGDrivePermanent(const Error& err) {
  return IsKind(err, kGDriveNotFound) || IsKind(err, kGDriveEmbedTimeout) ||
         IsKind(err, kGDriveBadKey) || IsKind(err, kGDriveAPIDisabled);
}

// The id is escaped because it can come from a decoded query value, where a character such as "&"
// would otherwise start another parameter.
std::string gdriveDirectURL(std::string_view download_base, std::string_view id) {
  return std::string(download_base) + "/download?id=" + QueryEscape(id) +
         "&export=download&confirm=t";
}

// State shared by all slices of one API listing. It lives on the stack of listGDriveAPIFast, so
// that function must wait for its queues before returning. The two mutexes guard separate groups
// of fields and are never held together.
struct GDrive::FastListing {
  const GDriveProgress* progress = nullptr;
  std::string key;
  std::string base_q;

  std::mutex mu;
  // Ids already collected. The oldest and newest pages overlap with the slices, and neighbouring
  // slices may meet at the same instant, so repeats are expected and dropped here.
  std::set<std::string> ids;         // guarded by mu
  std::vector<gdriveEntry> entries;  // guarded by mu

  std::mutex budget_mu;
  // Counts refused requests too. With a budget of 3, the fourth request raises it to 4 and is
  // turned down; a value above the budget therefore shows afterwards that something was left
  // unread.
  int tasks = 0;                     // guarded by budget_mu
  std::optional<Error> slice_error;  // guarded by budget_mu

  // Not owned. It is set just before the first slices are pushed and may be used only while that
  // queue is alive.
  WorkQueue* slots = nullptr;

  // Adds the files of a page that were not seen before and reports just those to the progress
  // callback. The callback runs with mu held, so calls for one listing never overlap, but a
  // callback that led back into Collect on the same listing would deadlock.
  void Collect(const gdriveFastPageResp& page) {
    std::lock_guard lock(mu);
    std::vector<gdriveEntry> batch;
    for (const gdriveFastFile& f : page.Files) {
      auto e = entry(f);
      if (!e || !ids.insert(e->id).second) continue;
      entries.push_back(*e);
      batch.push_back(std::move(*e));
    }
    if (!batch.empty() && progress != nullptr && *progress) (*progress)(batch);
  }

  // Counts one more slice query; false when none may be made any more.
  bool TakeBudget(const Context& ctx, int budget) {
    std::lock_guard lock(budget_mu);
    int n = tasks++;
    return !slice_error && n < budget && !ctx.Done();
  }

  // Keeps the first error only. From then on TakeBudget refuses every request, so slices still
  // queued end without a query.
  void RecordError(Error err) {
    std::lock_guard lock(budget_mu);
    if (!slice_error) slice_error = std::move(err);
  }
};

// Two clients, because the embedded view has a time-out of its own, whose expiry is reported as a
// separate kind.
GDrive::GDrive(GDriveOptions options)
    : options_(std::move(options)),
      client_(MakeClient(options_.timeout, options_.connect_check)),
      embed_client_(MakeClient(options_.embed_timeout, options_.connect_check)) {}

GDrive::~GDrive() = default;

system_clock::time_point GDrive::Now() const {
  return options_.now ? options_.now() : system_clock::now();
}

bool GDrive::Sleep(const Context& ctx, milliseconds d) const {
  if (options_.sleep) return options_.sleep(ctx, d);
  return ctx.WaitFor(d);
}

// Read anew on each call, so a key added or removed while the program runs takes effect at the
// next folder. A key made only of blanks counts as no key.
std::string GDrive::GDriveAPIKey() const {
  std::string key = options_.service_key ? options_.service_key(config::kGoogleDriveApiKey)
                                         : config::ServiceKey(config::kGoogleDriveApiKey);
  return std::string(TrimAscii(key));
}

// Probes the download link instead of fetching the file: the Range header asks for the first byte
// alone, and the body limit covers a server that ignores it. The Spec receives the link as built
// here, not the address reached after redirects. A missing Content-Type is accepted.
Result<Spec> GDrive::ResolveGDriveFile(const Context& ctx, const std::string& link,
                                       const std::string& id) {
  std::string url = gdriveDirectURL(options_.endpoints.download, id);
  http::Request req = CappedGet(url, kProbeCap);
  req.headers.Set("Range", "bytes=0-0");
  auto resp = client_.Do(ctx, std::move(req));
  if (!resp) return FailWrap(resp.error(), "google drive");
  const int status = resp->status;
  if (status == 404) return Fail(std::string(kFileNotFound));
  if (status == 401 || status == 403) return Fail(std::string(kFileForbidden));
  if (status >= 400) return Fail(fmt::format("google drive: HTTP {}", status));
  // The answer after redirects is the one judged: a page there is Drive's warning, quota or
  // sign-in page, never the file.
  if (auto type = resp->headers.Get("Content-Type")) {
    if (http::ParseMediaType(*type).type.starts_with("text/html")) {
      return Fail(std::string(kFileIsPage));
    }
  }
  Spec spec;
  spec.Kind = std::string(kKindGDrive);
  spec.DirectURL = std::move(url);
  spec.OriginalURL = link;
  spec.FilenameHint = DispositionHint(resp->headers);
  return spec;
}

Result<Json> GDrive::gdriveAPIGet(const Context& ctx, const std::string& url) {
  auto resp = client_.Do(ctx, CappedGet(url, kAPICap));
  if (!resp) return FailWrap(resp.error(), "google drive");
  const int status = resp->status;
  const std::string& body = resp->body;
  // These answers get kinds of their own because repeating the request would not change them. Any
  // other 400 or 403 falls through to the plain HTTP error below, which the retry loops may try
  // again.
  if (status == 404) return Fail(GDriveNotFoundError());
  if (status == 400 && body.find("API key not valid") != std::string::npos) {
    return Fail(GDriveBadKeyError());
  }
  if (status == 403 && body.find("has not been used in project") != std::string::npos) {
    return Fail(GDriveAPIDisabledError());
  }
  if (status >= 400) return Fail(fmt::format("google drive: HTTP {} na API", status));
  // The parser's own message quotes the body; the body stays out of error texts.
  auto doc = ParseJson(body);
  if (!doc) return Fail(std::string(texts::kDriveRespostaNaoJson));
  return std::move(*doc);
}

Result<gdriveAPIFile> GDrive::fetchGDriveFolderMeta(const Context& ctx, const std::string& id,
                                                    const std::string& key) {
  std::string url =
      options_.endpoints.api + "/files/" + PathSegmentEscape(id) + "?" +
      FormEncode({{"fields", "id,name,mimeType"}, {"key", key}, {"supportsAllDrives", "true"}});
  auto doc = gdriveAPIGet(ctx, url);
  if (!doc) return std::unexpected(doc.error());
  auto meta = decodeGDriveAPIFile(*doc);
  if (!meta) return FailWrap(meta.error(), "google drive");
  // Only a type that is present and differs is refused; an answer without mimeType is taken as a
  // folder.
  if (!meta->mimeType.empty() && meta->mimeType != kGDriveFolderMime) {
    return Fail(std::string(kNotAFolder));
  }
  return meta;
}

Result<gdriveLevel> GDrive::fetchGDriveFolderAPI(const Context& ctx, const std::string& id,
                                                 const std::string& key) {
  auto meta = fetchGDriveFolderMeta(ctx, id, key);
  if (!meta) return std::unexpected(meta.error());
  auto listing = listGDriveAPIFast(ctx, id, key);
  if (!listing) return std::unexpected(listing.error());
  // A listing with gaps becomes a failure here, so that fetchGDriveFolderRetry can list the folder
  // again instead of passing an incomplete level on as whole.
  if (listing->partial) return Fail(*listing->partial);
  return gdriveLevel{meta->name, std::move(listing->entries), false};
}

Result<gdriveLevel> GDrive::fetchGDriveFolderEmbed(const Context& ctx, const std::string& id) {
  auto resp = embed_client_.Do(
      ctx,
      CappedGet(options_.endpoints.web + "/embeddedfolderview?id=" + QueryEscape(id), kPageCap));
  if (!resp) {
    // Only the client's own time-out gets the embed kind. When the caller's context has ended, the
    // wrapped error is returned instead, so a cancelled job is not reported as a slow Drive.
    if (isTimeout(resp.error(), ctx)) return Fail(GDriveEmbedTimeoutError());
    return FailWrap(resp.error(), "google drive");
  }
  if (resp->status == 403 || resp->status == 404) return Fail(GDriveNotFoundError());
  if (resp->status >= 400) {
    return Fail(fmt::format("google drive: HTTP {} ao listar a pasta", resp->status));
  }
  std::optional<std::string> title = gdriveTitle(resp->body);
  std::vector<gdriveEntry> entries = parseGDriveFolder(resp->body);
  // Even an empty folder's view has its title: a page with neither is some other page (an
  // unusual-traffic notice, changed markup), not an empty folder.
  if (!title && entries.empty()) return Fail(GDrivePageNoListError());
  return gdriveLevel{title.value_or(""), std::move(entries), resp->truncated};
}

// The choice of route is made for each folder and there is no fallback: with a key set, a failing
// API call does not lead to the embedded view.
Result<gdriveLevel> GDrive::fetchGDriveFolder(const Context& ctx, const std::string& id) {
  std::string key = GDriveAPIKey();
  if (key.empty()) return fetchGDriveFolderEmbed(ctx, id);
  return fetchGDriveFolderAPI(ctx, id, key);
}

// Makes one attempt more than there are waits: two waits allow three attempts, with the first made
// at once. On the API route each attempt is a complete new listing, whose slices have retries of
// their own.
Result<gdriveLevel> GDrive::fetchGDriveFolderRetry(const Context& ctx, const std::string& id) {
  const auto& waits = options_.limits.folder_waits;
  Result<gdriveLevel> last = Fail("google drive: nenhuma tentativa");
  for (size_t attempt = 0; attempt <= waits.size(); ++attempt) {
    if (attempt > 0 && !Sleep(ctx, waits[attempt - 1])) return Fail(CtxError(ctx));
    last = fetchGDriveFolder(ctx, id);
    if (last || isGDrivePermanent(last.error()) || ctx.Done()) return last;
  }
  return last;
}

Result<gdriveLevel> GDrive::fetchGDriveFolderPage(const Context& ctx, const std::string& id) {
  http::Request req =
      CappedGet(options_.endpoints.web + "/drive/folders/" + PathSegmentEscape(id), kPageCap);
  req.headers.Set("User-Agent", std::string(kPageUserAgent));
  req.headers.Set("Accept-Language", "en-US,en;q=0.8");
  auto resp = client_.Do(ctx, std::move(req));
  if (!resp) return FailWrap(resp.error(), "google drive");
  if (resp->status == 403 || resp->status == 404) return Fail(GDriveNotFoundError());
  if (resp->status >= 400) {
    return Fail(fmt::format("google drive: HTTP {} ao abrir a pasta", resp->status));
  }
  // Built before the entries are parsed, since the title and the cut flag are also wanted when
  // parsing fails.
  gdriveLevel level{gdrivePageTitle(resp->body), {}, resp->truncated};
  auto entries = parseGDriveIVD(resp->body);
  if (entries) {
    level.entries = std::move(*entries);
    return level;
  }
  const std::string& body = resp->body;
  // A page that mentions the sign-in host and lacks the "_DRIVE_ivd" data is taken as a folder the
  // public cannot open, and gets the same error as one that does not exist.
  if (body.find(kGoogleSignInHost) != std::string::npos &&
      body.find("_DRIVE_ivd") == std::string::npos) {
    return Fail(GDriveNotFoundError());
  }
  const Error& err = entries.error();
  // The level, still without entries, travels as the error's payload, so a caller can use the
  // folder's title although the list could not be read.
  return Fail(Error::WithPayload(std::move(level), err.Text(), err.Kind()));
}

Result<gdriveFastPageResp> GDrive::FastQuery(const Context& ctx, const std::string& key,
                                             const std::string& q, std::string_view order,
                                             const std::string& token) {
  auto doc = gdriveAPIGet(
      ctx, gdriveFastQueryURL(options_.endpoints.api, key, q, order, options_.limits.page, token));
  if (!doc) return std::unexpected(doc.error());
  auto page = decodeGDriveFastPage(*doc);
  if (!page) return FailWrap(page.error(), "google drive");
  return page;
}

// Always asks for the oldest files first. RunSlice depends on that order, because it takes the end
// of a page as the point up to which its slice has been read.
Result<gdriveFastPageResp> GDrive::FastQueryRetry(const Context& ctx, const std::string& key,
                                                  const std::string& q, const std::string& token) {
  const auto& waits = options_.limits.slice_waits;
  Result<gdriveFastPageResp> last = Fail("google drive: nenhuma tentativa");
  for (size_t attempt = 0; attempt <= waits.size(); ++attempt) {
    if (attempt > 0 && !Sleep(ctx, waits[attempt - 1])) return Fail(CtxError(ctx));
    last = FastQuery(ctx, key, q, "createdTime", token);
    if (last || ctx.Done()) return last;
    const Error& err = last.error();
    if (IsKind(err, kGDriveNotFound) || IsKind(err, kGDriveBadKey) ||
        IsKind(err, kGDriveAPIDisabled)) {
      return last;
    }
  }
  return last;
}

// Follows the page tokens one after another, without retries. The first token has to come from the
// same query in createdTime order, as a token continues one particular listing.
Status GDrive::FastSerial(const Context& ctx, FastListing& listing, const std::string& key,
                          const std::string& q, std::string token) {
  while (!token.empty()) {
    auto page = FastQuery(ctx, key, q, "createdTime", token);
    if (!page) return std::unexpected(page.error());
    listing.Collect(*page);
    token = page->NextPageToken;
  }
  return {};
}

// Reads the first page of a slice and, if more remains, cuts the unread time into new slices
// pushed to the same queue. Failures go into the listing rather than to a caller, since this runs
// as a queue task.
void GDrive::RunSlice(const Context& ctx, FastListing& listing, gdriveSlice slice) {
  const GDriveListLimits& limits = options_.limits;
  if (!listing.TakeBudget(ctx, limits.budget)) return;
  const std::string q = gdriveSliceQuery(listing.base_q, slice);
  auto page = FastQueryRetry(ctx, listing.key, q, "");
  if (!page) {
    listing.RecordError(page.error());
    return;
  }
  listing.Collect(*page);
  std::optional<GDriveTime> t = gdriveCreated(page->Files, true);
  // A page that ends no later than the slice's start says nothing about where the rest lies
  // (many children share that millisecond, or the page came back empty): read on by token
  // until a page moves past the start, so none of that millisecond is lost.
  while (!page->NextPageToken.empty() && (!t || *t <= slice.from)) {
    // Token pages are charged to the same budget as new slices, so a crowded millisecond cannot
    // take unlimited queries. Retries inside FastQueryRetry are not counted.
    if (!listing.TakeBudget(ctx, limits.budget)) return;
    std::string token = page->NextPageToken;
    page = FastQueryRetry(ctx, listing.key, q, token);
    if (!page) {
      listing.RecordError(page.error());
      return;
    }
    listing.Collect(*page);
    t = gdriveCreated(page->Files, true);
  }
  if (page->NextPageToken.empty() || !t || *t >= slice.to) return;
  // The loop above ends either without a token, which returned just now, or with t past the start,
  // so width is above zero and the division is valid.
  const auto width = *t - slice.from;
  const auto rest = slice.to - *t;
  // Assumes the rest is as dense as the part just read. For a slice from 0 to 1000 ms whose page
  // ends at 100, width is 100 and rest 900, giving 900 / 100 + 1 = 10 parts, or split_parts if
  // that is lower.
  const int parts = static_cast<int>(std::min<int64_t>(rest / width + 1, limits.split_parts));
  for (const gdriveSlice& part : splitSlice(*t, slice.to, parts)) {
    listing.slots->Push([this, &listing, part](const Context& c) { RunSlice(c, listing, part); });
  }
}

// Returns all entries, or those found plus a partial error when a slice failed or the budget ran
// out. It fails outright when the first page fails, when the context ends, or when a slice error
// leaves nothing collected.
Result<gdriveFastListing> GDrive::listGDriveAPIFast(const Context& ctx, const std::string& id,
                                                    const std::string& key,
                                                    const GDriveProgress& progress) {
  FastListing listing;
  listing.progress = &progress;
  listing.key = key;
  listing.base_q = gdriveBaseQuery(id);
  // Moves the entries out, so it may run only once per listing and only after the tasks that
  // collect have finished.
  auto take_entries = [&] {
    std::lock_guard lock(listing.mu);
    return std::move(listing.entries);
  };

  // Outer optionals stay empty if a task never ran, which is a different case from a query that
  // ran and failed.
  std::optional<Result<gdriveFastPageResp>> oldest, newest;
  {
    WorkQueue first(ctx, 2);
    first.Push(
        [&](const Context& c) { oldest = FastQuery(c, key, listing.base_q, "createdTime", ""); });
    first.Push([&](const Context& c) {
      newest = FastQuery(c, key, listing.base_q, "createdTime desc", "");
    });
    first.Wait();
  }
  if (ctx.Done()) return Fail(CtxError(ctx));
  if (!oldest) return Fail(CtxError(ctx));
  if (!*oldest) return std::unexpected(oldest->error());
  listing.Collect(**oldest);
  // The oldest page was the whole folder, so the newest one adds nothing and even its failure does
  // not matter.
  if ((*oldest)->NextPageToken.empty()) return gdriveFastListing{take_entries(), std::nullopt};
  const bool newest_ok = newest && *newest;
  if (newest_ok) listing.Collect(**newest);

  std::optional<GDriveTime> start = gdriveCreated((*oldest)->Files, false);
  std::optional<GDriveTime> end =
      newest_ok ? gdriveCreated((*newest)->Files, true) : std::optional<GDriveTime>();
  // Slicing needs two different instants. If the newest page failed, a time is missing or all
  // files share one, the rest is read page by page from the token already in hand.
  if (!start || !end || *end <= *start) {
    Status serial = FastSerial(ctx, listing, key, listing.base_q, (*oldest)->NextPageToken);
    if (ctx.Done()) return Fail(CtxError(ctx));
    if (!serial) return std::unexpected(serial.error());
    return gdriveFastListing{take_entries(), std::nullopt};
  }

  {
    WorkQueue slots(ctx, options_.limits.slots);
    listing.slots = &slots;
    for (const gdriveSlice& s :
         splitSlice(*start, *end + milliseconds(1), options_.limits.first_slices)) {
      slots.Push([this, &listing, s](const Context& c) { RunSlice(c, listing, s); });
    }
    // Slices push further slices while running and hold references to listing, so this wait must
    // come before the entries are taken and before the queue goes out of scope.
    slots.Wait();
  }
  if (ctx.Done()) return Fail(CtxError(ctx));
  std::vector<gdriveEntry> entries = take_entries();
  std::lock_guard lock(listing.budget_mu);
  if (listing.slice_error) {
    if (entries.empty()) return Fail(*listing.slice_error);
    return gdriveFastListing{std::move(entries), GDrivePartialError(*listing.slice_error)};
  }
  if (listing.tasks > options_.limits.budget) {
    return gdriveFastListing{std::move(entries),
                             GDrivePartialError(Error(std::string(kTooManyFiles)))};
  }
  return gdriveFastListing{std::move(entries), std::nullopt};
}

// --- recursive listing ---

namespace {

struct Walk {
  std::mutex mu;
  GDriveFolder result;          // guarded by mu
  std::set<std::string> taken;  // guarded by mu
  int depth_cut = 0;            // guarded by mu
};

}  // namespace

Result<GDriveFolder> GDrive::ListGDriveFolder(const Context& ctx, const std::string& id) {
  // Results with and without a key are cached apart, because the two routes can see different
  // contents. Setting a key thus leads to a fresh listing instead of the older keyless one.
  const std::string cache_key = GDriveAPIKey().empty() ? id : id + "+api";
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(cache_key);
    if (it != cache_.end() && Now() - it->second.at < options_.limits.cache) {
      // Copied while the lock is held. The lock is not kept during a fetch, so two callers that
      // both miss will both list the folder, and the later store replaces the earlier.
      return *it->second.folder;
    }
  }
  auto root = fetchGDriveFolderRetry(ctx, id);
  if (!root) return std::unexpected(root.error());

  const GDriveListLimits& limits = options_.limits;
  Walk walk;
  walk.result.Name = root->name.empty() ? id : root->name;
  walk.result.Truncated = root->cut;
  // Folder ids already met. Starting with the root's, this keeps a folder reachable by two paths
  // from being listed twice and stops a loop that leads back to the root.
  walk.taken.insert(id);

  WorkQueue gate(ctx, limits.gate);
  // Merges one level into the walk and queues its subfolders. It holds walk.mu throughout,
  // including during Push, and the pushed task takes the same mutex, so the task must not run
  // inside Push itself.
  std::function<void(const std::vector<gdriveEntry>&, int, const std::vector<std::string>&)> visit =
      [&](const std::vector<gdriveEntry>& entries, int depth,
          const std::vector<std::string>& path) {
        std::lock_guard lock(walk.mu);
        GDriveFolder& r = walk.result;
        for (const gdriveEntry& e : entries) {
          if (!e.folder) {
            // Counted before the cap is looked at, so .torrent files use up none of it. With a cap
            // of 100, the 100th other file is kept and the 101st sets Truncated.
            if (LowerAscii(e.name).ends_with(".torrent")) {
              ++r.Torrents;
            } else if (r.Items.size() < static_cast<size_t>(limits.files)) {
              r.Items.push_back({e.id, e.name, path});
            } else {
              r.Truncated = true;
            }
            continue;
          }
          if (!walk.taken.insert(e.id).second) continue;
          std::vector<std::string> sub = path;
          sub.push_back(e.name);
          // Entries of the root have depth 0. With a limit of 2, folders one and two levels below
          // the root are fetched, and those on the third level are only named in Skipped.
          if (depth >= limits.depth) {
            // Not fetched; reported, unlike a folder left out because the cap was reached.
            if (!r.Truncated) {
              r.Skipped.push_back(JoinPath(sub));
              ++walk.depth_cut;
            }
            continue;
          }
          // Once the result is truncated no further folder is queued. Those queued earlier still
          // run and may add files while there is room under the cap.
          if (r.Truncated) continue;
          // The id, path and depth are captured by value because this call of visit will have
          // returned by the time the task runs. The rest is held by reference and lives until
          // gate.Wait() is over.
          gate.Push([&, folder_id = e.id, sub = std::move(sub), depth](const Context& c) {
            auto level = fetchGDriveFolderRetry(c, folder_id);
            if (!level) {
              // A fetch broken off by the end of the context is not listed as skipped; the check
              // after gate.Wait() fails the whole listing.
              if (c.Done()) return;
              std::lock_guard lock(walk.mu);
              walk.result.Skipped.push_back(JoinPath(sub));
              return;
            }
            if (level->cut) {
              std::lock_guard lock(walk.mu);
              walk.result.Truncated = true;
            }
            visit(level->entries, depth + 1, sub);
          });
        }
      };
  visit(root->entries, 0, {walk.result.Name});
  gate.Wait();
  // Comes before the result is stored, so a walk that was broken off never reaches the cache.
  if (ctx.Done()) return Fail(CtxError(ctx));

  GDriveFolder& r = walk.result;
  // Tasks finish in no fixed order, so without sorting two listings of the same tree could differ.
  std::stable_sort(r.Items.begin(), r.Items.end(), [](const GDriveItem& a, const GDriveItem& b) {
    std::string pa = JoinPath(a.Path), pb = JoinPath(b.Path);
    if (pa != pb) return pa < pb;
    return a.Name < b.Name;
  });
  std::sort(r.Skipped.begin(), r.Skipped.end());
  if (!r.Skipped.empty() || r.Truncated) {
    MOXEL_LOG("google drive: pasta {}: lista parcial ({} subpasta(s) de fora, cortada: {})", id,
              r.Skipped.size(), r.Truncated ? "sim" : "não");
  }
  // Partial results are cached like whole ones, with Skipped and Truncated kept, and are served
  // until they expire.
  auto stored = std::make_shared<const GDriveFolder>(std::move(r));
  StoreCached(cache_key, stored);
  return *stored;
}

void GDrive::StoreCached(const std::string& key, std::shared_ptr<const GDriveFolder> folder) {
  const auto now = Now();
  std::lock_guard lock(cache_mu_);
  // An entry this old is never served again.
  std::erase_if(cache_,
                [&](const auto& kv) { return now - kv.second.at >= options_.limits.cache; });
  cache_[key] = Cached{now, std::move(folder)};
}

std::vector<std::string> GDrive::CacheKeysForTest() const {
  std::lock_guard lock(cache_mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cache_) keys.push_back(k);
  return keys;
}

// One instance for the whole program, so all its users share one cache. It is created at the first
// call, and the language makes that initialisation safe across threads.
std::shared_ptr<GDrive> ShippedGDrive() {
  static const std::shared_ptr<GDrive> shipped = std::make_shared<GDrive>(GDriveOptions{});
  return shipped;
}

DriveLinks DriveLinksOf(std::shared_ptr<GDrive> gdrive) {
  DriveLinks links;
  links.file_id = [](std::string_view link) { return GDriveFileID(link); };
  links.folder_id = [](std::string_view link) { return GDriveFolderID(link); };
  // The function owns a share of the GDrive, which therefore lives as long as any copy of the
  // links. The pointer must not be null when resolve_file is called; the two id functions do not
  // use it.
  links.resolve_file = [gdrive = std::move(gdrive)](const Context& ctx, const std::string& link,
                                                    const std::string& id) {
    return gdrive->ResolveGDriveFile(ctx, link, id);
  };
  return links;
}

}  // namespace moxel::resolver
