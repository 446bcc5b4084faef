#include "sources/minhas_fontes.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/event.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "base/work_queue.h"
#include "sources/cache_file.h"
#include "sources/score.h"

namespace moxel::sources {

using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kName = "minhas_fontes";

// One cached listing with what every search needs of it, computed once when it is stored or
// loaded: each file's category and plausibility, its words, and an index from word to the
// plausible files holding it. A search then scores only the files that share a word with the
// title, which gives the same result as scoring every file (a file without a shared word scores
// 0) in a fraction of the time.
struct Listing {
  Clock::time_point at;
  Arquivos arquivos;
  std::vector<detail::FileCategory> categories;
  std::vector<std::vector<std::string>> tokens;
  std::unordered_map<std::string, std::vector<uint32_t>> index;
};

std::shared_ptr<const Listing> Prepare(Clock::time_point at, Arquivos arquivos) {
  auto l = std::make_shared<Listing>();
  l->at = at;
  l->arquivos = std::move(arquivos);
  if (l->arquivos) {
    const std::vector<ArquivoFonte>& files = *l->arquivos;
    l->categories.reserve(files.size());
    l->tokens.reserve(files.size());
    for (uint32_t i = 0; i < files.size(); ++i) {
      l->categories.push_back(detail::CategoryOf(files[i]));
      l->tokens.push_back(detail::TokensTitulo(files[i].Nome));
      if (!l->categories.back().plausible) continue;
      std::set<std::string_view> seen;
      for (const std::string& t : l->tokens.back()) {
        if (seen.insert(t).second) l->index[t].push_back(i);
      }
    }
  }
  return l;
}

// A listing in progress, shared by every caller waiting for the same link.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                // guarded by mu
  Result<std::shared_ptr<const Listing>> res = {};  // guarded by mu; set once done
};

// Waits for the call or for the context, whichever ends first.
Result<std::shared_ptr<const Listing>> Await(const Context& ctx, Call& call) {
  auto woken = ctx.OnCancel([&call] {
    std::lock_guard lock(call.mu);
    call.cv.notify_all();
  });
  std::unique_lock lock(call.mu);
  while (!call.done && !ctx.Done()) {
    if (auto deadline = ctx.Deadline()) {
      call.cv.wait_until(lock, *deadline);
    } else {
      call.cv.wait(lock);
    }
  }
  if (call.done) return call.res;
  return Fail(ctx.Err().error());
}

}  // namespace

struct MinhasFontes::State {
  State(FontesProvider f, std::string file, ListarFn l, MinhasFontesOptions o)
      : fontes(std::move(f)),
        cache_file(std::move(file)),
        listar(std::move(l)),
        options(std::move(o)) {
    if (!options.clock) options.clock = [] { return Clock::now(); };
    if (options.slots < 1) options.slots = 1;
  }

  // A thread the searcher owns: a listing or a warm-up.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  const FontesProvider fontes;
  const std::string cache_file;
  const ListarFn listar;
  MinhasFontesOptions options;
  // Listings are children of this, never of a caller's context: a search that gives up does not
  // stop a listing that later searches will use.
  const Context root = Context::WithCancel(Context::Background());

  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Listing>> cache;  // guarded by mu
  std::map<std::string, std::shared_ptr<Call>> rodando;         // guarded by mu
  bool carregou = false;                                        // guarded by mu
  // Bumped by Esquecer: a listing started before the bump answers its waiters but is not kept.
  uint64_t generation = 0;         // guarded by mu
  bool closed = false;             // guarded by mu
  std::vector<Task> tasks;         // guarded by mu
  std::vector<Context> warm_ctxs;  // guarded by mu
  std::mutex salvando;             // taken before mu, never after

  // Starts a thread the searcher owns, joining the finished ones first. Requires mu.
  void SpawnLocked(std::function<void()> body) {
    std::erase_if(tasks, [](Task& t) {
      if (!t.finished->load()) return false;
      t.thread.join();
      return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back({std::thread([body = std::move(body), finished] {
                       body();
                       finished->store(true);
                     }),
                     finished});
  }

  void CarregarLocked() {
    if (carregou) return;
    carregou = true;
    if (cache_file.empty()) return;
    auto text = ReadFile(cache_file);
    if (!text) return;
    auto decoded = DecodeCacheFile(*text);
    if (!decoded) return;
    for (auto& [link, listing] : *decoded) {
      cache[link] = Prepare(listing.at, std::move(listing.arquivos));
    }
  }

  void Salvar() {
    if (cache_file.empty()) return;
    std::lock_guard save_lock(salvando);
    std::set<std::string> links;
    for (const FonteLink& f : fontes()) links.insert(f.URL);
    std::vector<std::pair<std::string, std::shared_ptr<const Listing>>> listings;
    {
      std::lock_guard lock(mu);
      for (const auto& [link, listing] : cache) {
        if (links.contains(link)) listings.emplace_back(link, listing);
      }
    }
    CacheEntries kept;
    for (auto& [link, listing] : listings) kept[link] = {listing->at, listing->arquivos};
    const std::string text = EncodeCacheFile(kept);
    const std::filesystem::path path(cache_file);
    if (path.has_parent_path() && !MakeDirs(path.parent_path(), 0755)) return;
    (void)WriteFileAtomic(path, text, {.mode = 0600, .temp_name = "minhas-fontes.json.tmp"});
  }

  void RunListing(const std::string& link, const std::shared_ptr<Call>& call,
                  uint64_t started_generation) {
    const Context ctx = Context::WithTimeout(root, options.listing_timeout);
    Result<Arquivos> listed = listar(ctx, link);
    Result<std::shared_ptr<const Listing>> res = Fail(kCancelled, "context canceled");
    if (listed) {
      res = Prepare(options.clock(), std::move(*listed));
    } else {
      res = Fail(listed.error());
    }
    bool stored = false;
    {
      std::lock_guard lock(mu);
      rodando.erase(link);
      if (res && generation == started_generation) {
        cache[link] = *res;
        stored = true;
      }
    }
    if (stored) Salvar();
    {
      std::lock_guard lock(call->mu);
      call->res = std::move(res);
      call->done = true;
    }
    call->cv.notify_all();
    ctx.Cancel();
  }

  Result<std::shared_ptr<const Listing>> ArquivosDe(const Context& ctx, const std::string& link) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu);
      CarregarLocked();
      if (auto it = cache.find(link); it != cache.end()) {
        if (options.clock() - it->second->at < options.fresh) return it->second;
      }
      if (closed) return Fail(kCancelled, "context canceled");
      auto running = rodando.find(link);
      if (running != rodando.end()) {
        call = running->second;
      } else {
        call = std::make_shared<Call>();
        rodando[link] = call;
        SpawnLocked([this, link, call, g = generation] { RunListing(link, call, g); });
      }
    }
    return Await(ctx, *call);
  }
};

MinhasFontes::MinhasFontes(FontesProvider fontes, std::string cache_file, ListarFn listar,
                           MinhasFontesOptions options)
    : s_(std::make_unique<State>(std::move(fontes), std::move(cache_file), std::move(listar),
                                 std::move(options))) {}

MinhasFontes::~MinhasFontes() { Close(); }

std::string MinhasFontes::Name() const { return std::string(kName); }

bool MinhasFontes::Supports(std::string_view /*console*/) const { return true; }

Result<Found> MinhasFontes::Search(const Context& ctx, const std::string& title,
                                   const std::string& console) {
  const std::vector<FonteLink> links = s_->fontes();
  if (links.empty()) return Found{};
  const std::vector<std::string> query = detail::TokensTitulo(title);
  if (query.empty()) return Found{};

  struct Delivery {
    size_t link;
    std::shared_ptr<const Listing> listing;
  };
  std::mutex mu;
  std::vector<Delivery> delivered;  // guarded by mu, in the order the listings were ready
  size_t answered = 0;              // guarded by mu: links that ran to an answer
  bool cut = false;                 // guarded by mu
  {
    WorkQueue slots(ctx, s_->options.slots);
    for (size_t i = 0; i < links.size(); ++i) {
      slots.Push([&, i](const Context& job_ctx) {
        auto r = s_->ArquivosDe(job_ctx, links[i].URL);
        std::lock_guard lock(mu);
        if (r) {
          delivered.push_back({i, std::move(*r)});
          ++answered;
          return;
        }
        const Error& err = r.error();
        if (job_ctx.Done() && (IsKind(err, kCancelled) || IsKind(err, kDeadlineExceeded))) {
          cut = true;
          return;
        }
        ++answered;
        if (!IsKind(err, kCancelled) && !IsKind(err, kDeadlineExceeded)) {
          MOXEL_LOG("minhas fontes: {}: {}", links[i].Nome, err.Text());
        }
      });
    }
    slots.Wait();
  }

  Found found;
  found.incomplete = cut || answered < links.size();
  std::set<std::string_view> urls;
  for (const Delivery& d : delivered) {
    const Listing& l = *d.listing;
    if (!l.arquivos) continue;
    const std::vector<ArquivoFonte>& files = *l.arquivos;
    std::vector<uint32_t> hits;
    for (const std::string& t : query) {
      auto it = l.index.find(t);
      if (it == l.index.end()) continue;
      for (uint32_t i : it->second) {
        if (l.categories[i].category == console) hits.push_back(i);
      }
    }
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    for (uint32_t i : hits) {
      const ArquivoFonte& f = files[i];
      if (urls.contains(f.URL)) continue;
      const double score = detail::NotaTokens(query, l.tokens[i]);
      if (score < 0.75) continue;
      urls.insert(f.URL);
      std::string base = f.Nome;
      const size_t dot = base.rfind('.');
      if (dot != std::string::npos && base.find('/', dot) == std::string::npos) base.resize(dot);
      found.candidates.push_back({.Title = std::move(base),
                                  .Console = console,
                                  .URL = f.URL,
                                  .Source = std::string(kName) + ":" + links[d.link].Nome,
                                  .SizeBytes = f.Size,
                                  .Score = score,
                                  .FilenameHint = f.Nome});
    }
  }
  std::stable_sort(found.candidates.begin(), found.candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.Score > b.Score; });
  if (found.candidates.size() > s_->options.max_results) {
    found.candidates.resize(s_->options.max_results);
  }
  return found;
}

void MinhasFontes::Esquecer() {
  {
    std::lock_guard lock(s_->mu);
    s_->CarregarLocked();
    s_->cache.clear();
    ++s_->generation;
  }
  // Saved without mu held: Salvar takes salvando and then mu.
  s_->Salvar();
}

void MinhasFontes::Aquecer(const Context& ctx) {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return;
  const Context warm = Context::WithCancel(ctx);
  s_->warm_ctxs.push_back(warm);
  State* s = s_.get();
  s_->SpawnLocked([s, warm] {
    for (const FonteLink& f : s->fontes()) {
      if (warm.Done()) return;
      auto r = s->ArquivosDe(warm, f.URL);
      if (!r) MOXEL_LOG("minhas fontes: {}: {}", f.Nome, r.error().Text());
    }
  });
}

void MinhasFontes::Close() {
  std::vector<State::Task> tasks;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->root.Cancel();
    for (const Context& c : s_->warm_ctxs) c.Cancel();
    s_->warm_ctxs.clear();
    tasks = std::move(s_->tasks);
    s_->tasks.clear();
  }
  for (State::Task& t : tasks) t.thread.join();
}

namespace {

std::mutex g_mu;
std::shared_ptr<MinhasFontes> g_installed;  // guarded by g_mu

}  // namespace

std::shared_ptr<MinhasFontes> SetMinhasFontes(FontesProvider fontes, std::string cache_file,
                                              ListarFn listar, MinhasFontesOptions options) {
  auto made = std::make_shared<MinhasFontes>(std::move(fontes), std::move(cache_file),
                                             std::move(listar), std::move(options));
  std::shared_ptr<MinhasFontes> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_installed, made);
  }
  if (old) old->Close();
  return made;
}

std::shared_ptr<MinhasFontes> MinhasAtual() {
  std::lock_guard lock(g_mu);
  return g_installed;
}

void AquecerMinhasFontes(const Context& ctx) {
  if (auto m = MinhasAtual()) m->Aquecer(ctx);
}

void CloseMinhasFontes() {
  std::shared_ptr<MinhasFontes> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_installed, nullptr);
  }
  if (old) old->Close();
}

}  // namespace moxel::sources
