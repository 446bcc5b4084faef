// licencas.txt against the program as built: every Debian package that owns a library the program
// loads (its NEEDED entries) has a section holding that package's copyright file.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/static_files.h"
#include "base/context.h"
#include "base/process.h"

namespace moxel::api {
namespace {

const std::string kRule(64, '=');

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Standard output of a program run with these arguments (no shell); with `must_succeed` a non-zero
// exit fails the test.
std::string RunProgram(std::vector<std::string> argv, bool must_succeed = true) {
  const std::string shown = fmt::format("{}", fmt::join(argv, " "));
  auto done = RunProcess(Context::Background(),
                         ProcessOptions(std::move(argv), size_t{16} << 20, size_t{64} << 10));
  if (!done) {
    ADD_FAILURE() << "cannot run " << shown << ": " << done.error().Text();
    return {};
  }
  if (must_succeed) {
    EXPECT_TRUE(done->Succeeded()) << "failed: " << shown << "\n" << done->err;
  }
  return done->out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Package name → the body of its section.
std::map<std::string, std::string> Sections(const std::string& licences) {
  std::map<std::string, std::string> sections;
  const std::string opener = "\n" + kRule + "\n";
  static const std::regex kTitle(R"(^.+ \(pacote Debian ([a-z0-9][a-z0-9.+-]*)\)$)");
  size_t at = licences.find(opener);
  while (at != std::string::npos) {
    const size_t title_start = at + opener.size();
    const size_t title_end = licences.find('\n', title_start);
    if (title_end == std::string::npos) break;
    const std::string title = licences.substr(title_start, title_end - title_start);
    const size_t body_start = title_end + 1 + kRule.size() + 1;
    EXPECT_EQ(licences.compare(title_end + 1, kRule.size() + 1, kRule + "\n"), 0)
        << "no rule under " << title;
    const size_t next = licences.find(opener, body_start);
    std::smatch m;
    if (std::regex_match(title, m, kTitle)) {
      sections[m[1]] = licences.substr(
          body_start, next == std::string::npos ? std::string::npos : next - body_start);
    } else {
      ADD_FAILURE() << "section title without a package: " << title;
    }
    at = next;
  }
  return sections;
}

std::string Licences() { return FileBytes(MOXEL_LICENCES_FILE); }

TEST(LicencesTest, HeaderNamesProductGenerationFontsIconsAndYtDlp) {
  const std::string licences = Licences();
  const std::string header = licences.substr(0, licences.find("\n" + kRule + "\n"));
  ASSERT_FALSE(header.empty());
  EXPECT_TRUE(header.starts_with("Moxel Downloader ")) << header.substr(0, 80);
  struct Case {
    const char* what;
    std::regex pattern;
  };
  const Case cases[] = {
      {"generated, not edited by hand", std::regex("gerado.*não edite à mão")},
      {"fonts' licence", std::regex("Open Font License")},
      {"icons' licence", std::regex("ISC")},
      {"yt-dlp is downloaded, not shipped", std::regex("yt-dlp.*não é distribuído")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(std::regex_search(header, c.pattern));
  }
}

// Each section holds the copyright file of the package it names, unchanged.
TEST(LicencesTest, SectionsHoldTheDebianCopyrightFiles) {
  const auto sections = Sections(Licences());
  ASSERT_FALSE(sections.empty());
  // Header-only libraries have no NEEDED entry; their sections come from the list alone.
  for (const char* header_only : {"libboost1.74-dev", "nlohmann-json3-dev"}) {
    EXPECT_TRUE(sections.contains(header_only)) << header_only;
  }
  for (const auto& [package, body] : sections) {
    SCOPED_TRACE(package);
    EXPECT_TRUE(body == FileBytes("/usr/share/doc/" + package + "/copyright"));
  }
}

// The program and the window module it opens in window mode.
class LibrariesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LibrariesTest, EveryLibraryLoadedHasItsPackageSection) {
  const char* binary = GetParam();
  ASSERT_TRUE(std::filesystem::exists(binary)) << "build moxel-downloader first: " << binary;
  const auto sections = Sections(Licences());

  std::set<std::string> needed;
  static const std::regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (const std::string& line : Lines(RunProgram({"/usr/bin/readelf", "-d", binary}))) {
    std::smatch m;
    if (std::regex_search(line, m, kNeeded)) needed.insert(m[1]);
  }
  ASSERT_FALSE(needed.empty());
  // Where the loader finds each library, from ldd's "name => path (address)" lines.
  std::map<std::string, std::string> paths;
  static const std::regex kResolved(R"(^\s*(\S+) => (/\S+) \()");
  for (const std::string& line : Lines(RunProgram({"/usr/bin/ldd", binary}))) {
    std::smatch m;
    if (std::regex_search(line, m, kResolved)) paths[m[1]] = m[2];
  }

  // The sanitizer runtimes come from a test build's compiler flags; the shipped program never
  // loads them.
  std::erase_if(needed, [](const std::string& library) {
    return library.starts_with("libasan.") || library.starts_with("libubsan.") ||
           library.starts_with("liblsan.") || library.starts_with("libtsan.");
  });
  // One dpkg query for every library, under the path the loader uses and its real path (dpkg
  // knows a file by the path its package installed it under).
  std::vector<std::string> query = {"/usr/bin/dpkg", "-S"};
  for (const std::string& library : needed) {
    if (!paths.contains(library)) continue;
    query.push_back(paths[library]);
    query.push_back(std::filesystem::canonical(paths[library]).string());
  }
  // dpkg exits non-zero when one of the two names is unknown to it; the owners still print.
  const std::string owners = RunProgram(std::move(query), /*must_succeed=*/false);
  // "pkg[:arch][, pkg2[:arch]]: /path" → path → packages
  std::map<std::string, std::set<std::string>> owners_of;
  for (const std::string& line : Lines(owners)) {
    const size_t colon = line.find(": /");
    if (colon == std::string::npos) continue;
    std::istringstream list(line.substr(0, colon));
    for (std::string package; std::getline(list, package, ',');) {
      package.erase(0, package.find_first_not_of(' '));
      owners_of[line.substr(colon + 2)].insert(package.substr(0, package.find(':')));
    }
  }

  for (const std::string& library : needed) {
    SCOPED_TRACE(library);
    ASSERT_TRUE(paths.contains(library)) << "ldd does not resolve it";
    std::set<std::string> packages = owners_of[paths[library]];
    packages.merge(owners_of[std::filesystem::canonical(paths[library]).string()]);
    ASSERT_FALSE(packages.empty()) << "no Debian package owns " << paths[library];
    std::string names;
    bool covered = false;
    for (const std::string& package : packages) {
      names += package + " ";
      covered = covered || sections.contains(package);
    }
    EXPECT_TRUE(covered) << "licencas.txt has no section for " << names
                         << "(add it to cmake/licence-packages.txt)";
  }
}

INSTANTIATE_TEST_SUITE_P(Binaries, LibrariesTest,
                         ::testing::Values(MOXEL_PROGRAM_PATH, MOXEL_WINDOW_MODULE_PATH));

TEST(LicencesTest, EmbeddedCopyIsTheGeneratedFile) {
  bool found = false;
  for (const EmbeddedFile& file : WebFiles()) {
    if (file.path != "/licencas.txt") continue;
    found = true;
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(file.data), file.size) ==
                Licences());
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace moxel::api
