// The own-source search over large cached listings: the indexed search against scoring every file
// the plain way, file by file. Both must give the same candidates; the indexed one must be
// faster. Exit status: 0 when both hold, 1 when one does not, 2 when the run failed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sources/minhas_fontes.h"
#include "sources/score.h"

namespace {

using moxel::Context;
using moxel::Result;
using namespace moxel::sources;
using Clock = std::chrono::steady_clock;

std::vector<ArquivoFonte> Listing(int files, unsigned seed) {
  static const std::vector<std::string> words = {
      "super",   "mario",  "world",       "zelda",   "link",   "past",   "kart",     "final",
      "fantasy", "chrono", "trigger",     "metroid", "fusion", "sonic",  "hedgehog", "street",
      "fighter", "ii",     "iii",         "turbo",   "ação",   "edição", "especial", "pokémon",
      "ouro",    "prata",  "castlevania", "2",       "64"};
  static const std::vector<std::string> exts = {".sfc", ".nes", ".zip", ".iso", ".gba", ".txt"};
  static const std::vector<std::string> cats = {"", "", "ROMs/SNES", "ROMs/NES", "ROMs/GBA"};
  std::mt19937 rng(seed);
  std::vector<ArquivoFonte> out;
  out.reserve(static_cast<size_t>(files));
  for (int i = 0; i < files; ++i) {
    std::string name;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int w = 0; w < n; ++w) name += (w ? " " : "") + words[rng() % words.size()];
    name += " (USA)" + exts[rng() % exts.size()];
    out.push_back({.URL = fmt::format("http://lan/{}/{}", i, i),
                   .Nome = name,
                   .Cat = cats[rng() % cats.size()],
                   .Size = static_cast<int64_t>(rng() % 4) * 1'000'000});
  }
  return out;
}

// The search as the rules state it: every file of every link, in order.
std::vector<Candidate> Plain(const std::vector<std::vector<ArquivoFonte>>& links,
                             const std::string& title, const std::string& console) {
  const auto query = detail::TokensTitulo(title);
  std::vector<Candidate> out;
  std::set<std::string> seen;
  for (const auto& files : links) {
    for (const ArquivoFonte& f : files) {
      if (seen.contains(f.URL) || !detail::ArquivoDoConsole(f, console)) continue;
      const double score = detail::NotaNome(query, f.Nome);
      if (score < 0.75) continue;
      seen.insert(f.URL);
      out.push_back({.URL = f.URL, .Score = score});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Score > b.Score; });
  if (out.size() > 20) out.resize(20);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 80000;
  // One link: with several, the order in which their listings arrive decides ties and duplicate
  // links, in the program and in the rules alike, so results could not be compared.
  const int links = 1;
  std::vector<std::vector<ArquivoFonte>> listings;
  std::vector<FonteLink> fontes;
  for (int l = 0; l < links; ++l) {
    listings.push_back(Listing(files, static_cast<unsigned>(l + 1)));
    fontes.push_back({fmt::format("L{}", l), fmt::format("http://lan/{}/", l)});
  }
  MinhasFontes searcher([&] { return fontes; }, "",
                        [&](const Context&, const std::string& link) -> Result<Arquivos> {
                          for (int l = 0; l < links; ++l) {
                            if (fontes[static_cast<size_t>(l)].URL == link)
                              return Arquivos(listings[static_cast<size_t>(l)]);
                          }
                          return Arquivos{};
                        });

  const std::vector<std::string> titles = {"Super Mario World",       "Zelda Link Past",
                                           "Street Fighter II Turbo", "Pokémon Ouro",
                                           "Chrono Trigger",          "Final Fantasy III"};
  const std::vector<std::string> consoles = {"ROMs/SNES", "ROMs/NES", "ROMs/GBA"};
  // The first search lists and indexes every link; it is not timed.
  if (!searcher.Search(Context::Background(), titles[0], consoles[0])) return 2;

  bool same = true;
  Clock::duration indexed{}, plain{};
  for (const std::string& title : titles) {
    for (const std::string& console : consoles) {
      if (!same) break;
      auto t0 = Clock::now();
      auto found = searcher.Search(Context::Background(), title, console);
      indexed += Clock::now() - t0;
      if (!found) return 2;
      t0 = Clock::now();
      const auto expected = Plain(listings, title, console);
      plain += Clock::now() - t0;
      if (found->candidates.size() != expected.size()) same = false;
      for (size_t i = 0; same && i < expected.size(); ++i) {
        same = found->candidates[i].URL == expected[i].URL &&
               found->candidates[i].Score == expected[i].Score;
      }
      if (!same) fmt::print("DIFFERENT: {} / {}\n", title, console);
    }
  }
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  const size_t searches = titles.size() * consoles.size();
  fmt::print("{} links x {} files, {} searches\n", links, files, searches);
  fmt::print("indexed: {:.2f} ms per search\nplain:   {:.2f} ms per search\n",
             ms(indexed) / static_cast<double>(searches),
             ms(plain) / static_cast<double>(searches));
  fmt::print("same results: {}\n", same ? "yes" : "NO");
  return same && indexed < plain ? 0 : 1;
}
