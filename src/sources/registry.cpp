/*
 * Runs one search over several searchers in parallel and merges what they deliver. Search gives
 * each enabled searcher that supports the category a thread; the threads push results into one
 * vector under a mutex while the caller takes them by index, then joins and sorts. The builders at
 * the end put the installed own-source searcher into a registry and set the flags that Search
 * reads before starting a thread.
 */
#include "sources/registry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "sources/consoles.h"
#include "sources/minhas_fontes.h"

namespace moxel::sources {
namespace {

// Used both as a searcher's full name and as the prefix of a candidate's Source, as in
// "minhas_fontes:NAS".
constexpr std::string_view kMinhasName = "minhas_fontes";

}  // namespace

// Dropping null here lets the other methods dereference every stored pointer unchecked.
void Registry::Register(std::shared_ptr<Source> source) {
  if (source) sources_.push_back(std::move(source));
}

void Registry::SetEnabled(const std::string& name, bool enabled) { enabled_[name] = enabled; }

bool Registry::IsEnabled(std::string_view name) const {
  auto it = enabled_.find(name);
  return it == enabled_.end() || it->second;
}

Result<Found> Registry::Search(const Context& ctx, const std::string& title,
                               const std::string& console) const {
  // The collecting loop has no timeout of its own, so a searcher that ignores this context delays
  // the return.
  const Context search_ctx = Context::WithTimeout(ctx, options_.search_timeout);

  // Results in the order the searchers answer; every searcher thread is joined before returning,
  // so nothing outlives the call.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result<Found>> delivered;
  // Declared last, so the threads are joined before the locals they reference are destroyed.
  std::vector<std::jthread> tasks;
  for (const std::shared_ptr<Source>& source : sources_) {
    if (!IsEnabled(source->Name()) || !source->Supports(console)) continue;
    tasks.emplace_back([&, source] {
      Result<Found> r = source->Search(search_ctx, title, console);
      std::lock_guard lock(mu);
      delivered.push_back(std::move(r));
      cv.notify_one();
    });
  }

  Found found;
  std::vector<std::string> failures;
  for (size_t taken = 0; taken < tasks.size(); ++taken) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return delivered.size() > taken; });
    // The lock is kept for the whole iteration because another thread's push_back may reallocate
    // and invalidate this reference.
    Result<Found>& r = delivered[taken];
    if (!r) {
      MOXEL_LOG("sources: search error: {}", r.error().Text());
      failures.push_back(r.error().Text());
      continue;
    }
    found.incomplete = found.incomplete || r->incomplete;
    for (Candidate& c : r->candidates) found.candidates.push_back(std::move(c));
  }
  tasks.clear();

  std::stable_sort(found.candidates.begin(), found.candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.Score != b.Score) return a.Score > b.Score;
                     // At 0.9 each, an own-source candidate moves ahead of another; two of the
                     // same kind compare equal and keep their order.
                     return a.Source.starts_with(kMinhasName) && !b.Source.starts_with(kMinhasName);
                   });
  // One failure is enough for an error here, even if other searchers succeeded with no candidates.
  if (found.candidates.empty() && !failures.empty()) {
    std::string text;
    for (const std::string& f : failures) {
      if (!text.empty()) text += '\n';
      text += f;
    }
    return Fail(std::move(text));
  }
  return found;
}

std::unique_ptr<Registry> RegistryOf(std::vector<std::shared_ptr<Source>> sources,
                                     std::string_view only, RegistryOptions options) {
  auto registry = std::make_unique<Registry>(options);
  if (!only.empty()) {
    const std::string name(only);
    registry->SetEnabled(name, !CatalogSourcesOff());
    // Overrides the catalogue switch applied just above, so the order of the two calls matters.
    if (name == kMinhasName) registry->SetEnabled(name, true);
  }
  for (std::shared_ptr<Source>& source : sources) {
    if (!source) continue;
    if (!only.empty() && source->Name() != only) registry->SetEnabled(source->Name(), false);
    registry->Register(std::move(source));
  }
  return registry;
}

std::unique_ptr<Registry> NewRegistry(db::DB& /*db*/, RegistryOptions options) {
  // The searcher is fetched now; installing another later does not change this registry.
  return RegistryOf({MinhasAtual()}, "", options);
}

std::unique_ptr<Registry> NewRegistryOnly(std::string_view name, db::DB& /*db*/,
                                          RegistryOptions options) {
  auto registry = RegistryOf({MinhasAtual()}, name, options);
  // No searcher is named "": none may run.
  if (name.empty()) {
    // RegistryOf reads an empty name as "enable all", so the flags are turned off afterwards.
    for (const auto& source : registry->Sources()) registry->SetEnabled(source->Name(), false);
  }
  return registry;
}

RegistryFactory DefaultRegistryFactory(RegistryOptions options) {
  return [options](db::DB& db, const std::string& only) {
    return only.empty() ? NewRegistry(db, options) : NewRegistryOnly(only, db, options);
  };
}

}  // namespace moxel::sources
