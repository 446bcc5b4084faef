#include "base/filename.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel {
namespace {

using namespace std::string_literals;

struct SafeBaseCase {
  std::string in;
  std::string want;
};

TEST(SafeBaseTest, ReducesRemoteNamesToOneSafeElement) {
  const SafeBaseCase cases[] = {
      {"..\\..\\x.iso", "x.iso"},
      {"a/b/c.zip", "c.zip"},
      {"dir\\sub/file.txt", "file.txt"},
      {"a/b/", "b"},
      {"folder\\\\", "folder"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"...", ""},
      {"/", ""},
      {"\\", ""},
      {"a/..", ""},
      {"x/../", ""},
      {".hidden.iso", "hidden.iso"},
      {"..bashrc", "bashrc"},
      {"a\x01"
       "b",
       "ab"},
      {"tab\there\nnl\r", "tabherenl"},
      {"del\x7f.iso", "del.iso"},
      {"a\0b.iso"s, "ab.iso"},
      // A control between the dots must not hide a "..".
      {".\0."s, ""},
      {"\x01.bashrc", "bashrc"},
      {"nome\xc2\x85.iso", "nome.iso"},  // U+0085, a C1 control
      // Dropping a C0 control must not join two bytes into a C1 control.
      {"nome\xc2\x01\x85.iso", "nome.iso"},
      {"nome\xc2\xc2\x85\x85.iso", "nome.iso"},
      {"caf\xc3\xa9 \xc2\xa0.iso", "caf\xc3\xa9 \xc2\xa0.iso"},  // é and NBSP stay
      {"bad\xff\xfeutf8", "bad\xff\xfeutf8"},                    // bytes, not text: kept
      {"  spaced name .tar.gz", "  spaced name .tar.gz"},
      {"name.", "name."},
  };
  for (const SafeBaseCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const std::string got = SafeBase(c.in);
    EXPECT_EQ(got, c.want);
    // Sanitizing twice changes nothing, so layers that each apply it agree.
    EXPECT_EQ(SafeBase(got), got);
  }
}

}  // namespace
}  // namespace moxel
