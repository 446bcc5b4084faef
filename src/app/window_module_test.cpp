/*
 * Runs the loader over files it has to refuse and checks that each error gives both the reason and
 * the full path. The first test fills a table of cases, makes a folder for each and loads from it;
 * the second calls the loader without a folder and expects it to look beside the running binary.
 */
#include "app/window_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WindowModuleTest : public testing::TempDirTest {};

// Every file the loader must not open, and the reason it gives. A module is code run in the
// program, so one that another user could have put or changed there is never loaded.
TEST_F(WindowModuleTest, RefusesWhatCouldBeAnotherUsersFile) {
  struct Case {
    std::string label;
    std::function<void(const fs::path& module)> make;
    std::string reason;
  };
  const auto plain = [](const fs::path& module, fs::perms perms) {
    // The literal is split because in one piece the E would be read as a further hex digit of
    // \x7f. The bytes start like an ELF file but hold no library.
    testing::WriteBytes(module,
                        "\x7f"
                        "ELF not really");
    // Replacing the mode sets exactly these bits, whatever the umask left on the new file.
    fs::permissions(module, perms, fs::perm_options::replace);
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "No such file"},
      {"group-writable",
       [&](const fs::path& m) {
         plain(m, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
       },
       "writable by others than its owner"},
      {"world-writable",
       [&](const fs::path& m) { plain(m, fs::perms::owner_all | fs::perms::others_write); },
       "writable by others than its owner"},
      {"a directory", [](const fs::path& m) { fs::create_directory(m); }, "not a regular file"},
      {"a link to a good file",
       [&](const fs::path& m) {
         // The target has the same bytes and mode as the last case, which gets as far as "load ".
         // Failing at "open " shows that the link itself is refused.
         plain(m.parent_path() / "elsewhere.so", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(m.parent_path() / "elsewhere.so", m);
       },
       "open "},
      {"no shared object at all",
       [&](const fs::path& m) { plain(m, fs::perms::owner_read | fs::perms::owner_write); },
       "load "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    // A numbered folder for each case keeps one case's files, elsewhere.so included, out of the
    // next.
    const fs::path folder = tmp_ / std::to_string(i);
    fs::create_directories(folder);
    c.make(folder / kWindowModuleFile);
    auto loaded = LoadWindowModuleFrom(folder);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_THAT(loaded.error().Text(), HasSubstr(c.reason));
    EXPECT_THAT(loaded.error().Text(), HasSubstr((folder / kWindowModuleFile).string()));
  }
}

// The program looks beside itself; a test binary has no module there.
TEST_F(WindowModuleTest, LooksInTheProgramsOwnFolder) {
  // The link gives the binary's real path, whatever the working directory or argv[0].
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto loaded = LoadWindowModule();
  if (fs::exists(self.parent_path() / kWindowModuleFile)) GTEST_SKIP() << "a module is there";
  ASSERT_FALSE(loaded.has_value());
  EXPECT_THAT(loaded.error().Text(), HasSubstr((self.parent_path() / kWindowModuleFile).string()));
}

}  // namespace
}  // namespace moxel::app
