/*
 * Writes a candidate as JSON under its field names; an empty header map becomes null, so readers
 * must accept null there as well as an object.
 */
#include "sources/source.h"

namespace moxel::sources {

void to_json(Json& j, const Candidate& c) {
  j = Json{{"Title", c.Title},
           {"Console", c.Console},
           {"URL", c.URL},
           {"Source", c.Source},
           {"SizeBytes", c.SizeBytes},
           {"Score", c.Score},
           {"NeedsResolution", c.NeedsResolution},
           {"Headers", c.Headers.empty() ? Json(nullptr) : Json(c.Headers)},
           {"FilenameHint", c.FilenameHint},
           {"LicenseKey", c.LicenseKey}};
}

}  // namespace moxel::sources
