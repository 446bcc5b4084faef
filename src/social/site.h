// Recognises links to posts on social-media sites and marks one item of a multi-item post.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace moxel::social {

// One row of the site table: a bare registrable domain (lower case, no "www.") and the site's
// name, which is also the last part of its category.
struct SiteRow {
  std::string_view domain;
  std::string_view name;
};

// The site table, in the order it is tried.
std::span<const SiteRow> SiteTable();

// The site name of an http(s) link whose host is a table domain or any sub-domain of one
// (or a Pinterest country domain); "" for anything else, unparsable links included.
std::string Site(std::string_view link);

// "Redes Sociais/" followed by Site(link), or "" when the link is on no known site.
std::string Categoria(std::string_view link);

// The link without any fragment and, when n > 0, with the item fragment "#moxel-item=<n>".
std::string ComItem(std::string_view link, int n);

struct LinkItem {
  std::string link;
  int n = 0;
};

// Splits off the item fragment. A link without it comes back whole (any other fragment kept)
// with 0; an item fragment whose number is not a decimal from 0 to 1000 is dropped, with 0.
LinkItem SemItem(std::string_view link);

}  // namespace moxel::social
