// Where can a file for a game be downloaded? A searcher (Source) turns a title and a category key
// into scored candidate files. The registry (registry.h) runs the searchers under one time limit
// and merges their answers; the user's own source lists (minhas_fontes.h) are the one searcher
// the program ships.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace moxel::sources {

// One downloadable file found for a title. Its JSON form uses the field names as keys, Headers
// null when empty.
struct Candidate {
  std::string Title = {};    // the file name without its extension
  std::string Console = {};  // the category key searched for
  std::string URL = {};      // ready to be queued
  std::string Source = {};   // "minhas_fontes:" and the name of the user's link
  int64_t SizeBytes = 0;
  double Score = 0;  // 0 to 1
  bool NeedsResolution = false;
  std::map<std::string, std::string> Headers = {};
  std::string FilenameHint = {};  // the file name as listed
  std::string LicenseKey = {};
};

void to_json(Json& j, const Candidate& c);

// What one search found.
struct Found {
  std::vector<Candidate> candidates;
  // Some source was left out because the caller's time ran out before its listing was ready: an
  // empty result then does not mean that nothing exists. The wishlist endpoints ignore it; the
  // store scan records such a row for another try.
  bool incomplete = false;
};

// A searcher. Every member may be called from any number of threads at once.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::string Name() const = 0;
  virtual Result<Found> Search(const Context& ctx, const std::string& title,
                               const std::string& console) = 0;
  virtual bool Supports(std::string_view console) const = 0;
};

}  // namespace moxel::sources
