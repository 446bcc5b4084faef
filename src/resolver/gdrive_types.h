// The records and the fixed errors of the Drive component, shared by its listing paths (embedded
// view, API, folder page) and by the Drive browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::resolver {

// The media type of a folder in every Drive reply.
inline constexpr std::string_view kGDriveFolderMime = "application/vnd.google-apps.folder";
// Documents, sheets, shortcuts and the like: nothing to download.
inline constexpr std::string_view kGDriveAppsPrefix = "application/vnd.google-apps.";

// The fixed failures, recognised by kind through any wrapping. The first four are permanent: a
// retry never follows them.
inline constexpr ErrorKind kGDriveNotFound{"google drive: not found"};
inline constexpr ErrorKind kGDriveEmbedTimeout{"google drive: embedded view timed out"};
inline constexpr ErrorKind kGDriveBadKey{"google drive: bad key"};
inline constexpr ErrorKind kGDriveAPIDisabled{"google drive: api disabled"};
inline constexpr ErrorKind kGDriveOnlyStart{"google drive: only the start"};
inline constexpr ErrorKind kGDrivePageNoList{"google drive: page without list"};
// A listing that is incomplete while its entries are usable; the cause is what cut it short.
// Tested only inside the Drive component.
inline constexpr ErrorKind kGDrivePartial{"google drive: partial listing"};

Error GDriveNotFoundError();
Error GDriveEmbedTimeoutError();
Error GDriveBadKeyError();
Error GDriveAPIDisabledError();
Error GDriveOnlyStartError();
Error GDrivePageNoListError();
// Prints the inner error's text.
Error GDrivePartialError(const Error& inner);
bool isGDrivePermanent(const Error& err);

// One entry of one folder level.
struct gdriveEntry {
  std::string id;
  std::string name;
  bool folder = false;
  int64_t size = 0;  // 0 when the source gives no size
  bool operator==(const gdriveEntry&) const = default;
};

struct gdriveShortcut {
  std::string targetId;
  std::string targetMimeType;
};

// The folder-metadata reply.
struct gdriveAPIFile {
  std::string id;
  std::string name;
  std::string mimeType;
  std::optional<gdriveShortcut> shortcutDetails;
};

// One folder level as read.
struct gdriveLevel {
  std::string name;
  std::vector<gdriveEntry> entries;
  bool cut = false;  // the body reached its read cap: entries past it are missing
};

// One file of an API listing page.
struct gdriveFastFile {
  std::string ID;
  std::string Name;
  std::string MimeType;
  std::string Size;  // decimal text, "" for folders and documents
  std::string CreatedTime;
  std::optional<gdriveShortcut> ShortcutDetails;
};

struct gdriveFastPageResp {
  std::string NextPageToken;
  std::vector<gdriveFastFile> Files;
};

using GDriveTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Creation times from `from` (included) to `to` (excluded).
struct gdriveSlice {
  GDriveTime from;
  GDriveTime to;
  bool operator==(const gdriveSlice&) const = default;
};

// A listing's entries, each id once, in arrival order; `partial` (kGDrivePartial) when they are
// usable but incomplete.
struct gdriveFastListing {
  std::vector<gdriveEntry> entries;
  std::optional<Error> partial;
};

// A size text: optional sign, base 10, the whole text, 64 bits; anything else 0.
int64_t gdriveSize(std::string_view text);

}  // namespace moxel::resolver
