// The environment the desktop program starts with: defaults for the variables the configuration
// reads, applied only where the user set nothing.
#pragma once

namespace moxel::app {

// Gives each absent variable its default: QUORLIN_BIND "127.0.0.1", QUORLIN_CATALOG_SOURCES "off",
// QUORLIN_LAYOUT "esde", QUORLIN_BIBLIOTECA "true", QUORLIN_WISHLIST_XLSX "", QUORLIN_ROOT the
// user's download folder joined with "Moxel Downloader", QUORLIN_LEGACY_ROOT the home folder. A
// variable present with an empty value counts as set and is left alone. It calls setenv, so it must
// run before the process starts any thread (the toolkit's D-Bus thread included).
void ApplyDesktopDefaults();

}  // namespace moxel::app
