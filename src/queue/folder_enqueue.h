// A pasted folder becomes one ordinary download per listed file: the listing is turned into
// files with the category their folder path names, filtered by the systems the user ticked, and
// each one goes through the same enqueue as a single pasted link.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/user_texts.h"
#include "db/records.h"

namespace moxel::queue {

// The category keys the user ticked (key → true); nullopt when the user chose none, which keeps
// every file.
using ConsoleFilter = std::optional<std::map<std::string, bool>>;

// The rows made from a folder, in listing order, and the error that ended the walk, if any. The
// rows made before an error stay and go on downloading.
struct EnqueuedFolder {
  std::vector<db::Download> downloads;
  std::optional<Error> error;
  // "/"-joined paths of folders the listing could not read completely.
  std::vector<std::string> skipped;
  // A limit stopped the listing before everything was seen.
  bool truncated = false;
};

// One listed file ready to be enqueued.
struct DirFile {
  std::string URL;
  // The listed name; it becomes the download's file-name hint unchanged.
  std::string Name;
  // The system the folder path names; "" when none does.
  std::string Cat;
};

// Messages of a listing with no file, by folder kind.
inline constexpr std::string_view kEmptyDriveFolder = texts::kDrivePastaVaziaOuFechada;
inline constexpr std::string_view kEmptyWebFolder = texts::kPastaAbriuSemArquivos;
inline constexpr std::string_view kEmptySmbFolder = texts::kCompartilhadaAbriuSemArquivos;
inline constexpr std::string_view kNothingChosen = "nenhum arquivo da pasta foi escolhido";

// The category of a listed file from the folders that hold it: the first system a folder on the
// path names, "" when none does.
std::string CategoryFromPath(const std::vector<std::string>& path);

}  // namespace moxel::queue
