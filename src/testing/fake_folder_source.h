// A FolderSource whose listings a test scripts per link or folder id, with the real link rules
// unless scripted otherwise, so folder enqueue can be tested without any remote server.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/folder_source.h"

namespace moxel::testing {

class FakeFolderSource final : public resolver::FolderSource {
 public:
  // One listed file: its link (Drive: its id), name and folder path.
  struct File {
    std::string url;
    std::string name;
    std::vector<std::string> path;
  };

  // The listing of a Drive folder id, or of a link given to ListFolder.
  void SetDrive(const std::string& id, std::vector<File> files, std::string name = "Pasta");
  void SetFolder(const std::string& link, std::vector<File> files, std::string name = "Pasta");
  // Marks an already set folder listing as incomplete.
  void SetFolderGaps(const std::string& link, std::vector<resolver::WebDirSkip> skipped,
                     bool truncated);
  // Marks an already set Drive listing as incomplete, with .torrent files met.
  void SetDriveGaps(const std::string& id, std::vector<std::string> skipped, bool truncated,
                    int torrents);
  // The error a listing of this id or link gives instead.
  void SetDriveError(const std::string& id, Error err);
  void SetFolderError(const std::string& link, Error err);
  // The "o link não é uma pasta de servidor" error, with its kind.
  static Error NotWebDir();
  // Links that IsHostFolder / LooksLikeWebDirURL hold for, besides the real rules.
  void AddHostFolder(const std::string& link);
  void AddWebDirLink(const std::string& link);
  // Listings after the first `n` (counting both kinds) fail with `err`.
  void FailAfter(size_t n, Error err);

  // Every listing call as "drive <id>" or "folder <link>", in order.
  std::vector<std::string> Calls() const;
  // Whether the last listing's context had a deadline.
  bool LastHadDeadline() const;

  std::optional<std::string> GDriveFolderID(std::string_view link) const override;
  std::string GDriveFileURL(std::string_view id) const override;
  bool IsHostFolder(std::string_view link) const override;
  bool LooksLikeWebDirURL(std::string_view link) const override;
  Result<resolver::GDriveFolder> ListGDriveFolder(const Context& ctx,
                                                  const std::string& id) override;
  Result<resolver::WebDir> ListFolder(const Context& ctx, const std::string& link) override;

 private:
  // Counts the call; the scripted after-N failure, if due. Requires mu_.
  std::optional<Error> Begin(const Context& ctx, std::string call);

  struct Listing {
    std::string name;
    std::vector<File> files;
    std::vector<resolver::WebDirSkip> skipped = {};
    bool truncated = false;
    std::vector<std::string> drive_skipped = {};
    int torrents = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Result<Listing>> drive_;   // guarded by mu_
  std::map<std::string, Result<Listing>> folder_;  // guarded by mu_
  std::set<std::string> host_folders_;             // guarded by mu_
  std::set<std::string> web_dirs_;                 // guarded by mu_
  std::optional<size_t> fail_after_;               // guarded by mu_
  std::optional<Error> fail_error_;                // guarded by mu_
  std::vector<std::string> calls_;                 // guarded by mu_
  bool last_deadline_ = false;                     // guarded by mu_
};

}  // namespace moxel::testing
