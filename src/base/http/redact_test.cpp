#include "base/http/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel::http {
namespace {

struct RedactCase {
  std::string url;
  std::string want;
};

TEST(RedactURLTest, DropsCredentialsQueriesAndFragments) {
  const RedactCase cases[] = {
      {"https://example.com/a/b", "https://example.com/a/b"},
      {"https://example.com/a?key=SECRET&x=1", "https://example.com/a?[redacted]"},
      {"https://user:SECRET@example.com:8443/f#frag", "https://example.com:8443/f"},
      {"https://SECRET@example.com/", "https://example.com/"},
      {"http://[::1]:8080/p?token=SECRET", "http://[::1]:8080/p?[redacted]"},
      {"http://[fe80::1%25eth0]/x", "http://[fe80::1%25eth0]/x"},
      {"https://example.com/p#access_token=SECRET", "https://example.com/p"},
      {"https://example.com/a b?q=SECRET", "https://example.com/a b?[redacted]"},
      // Other schemes go through the same rules.
      {"magnet:?xt=urn:btih:abc&tr=SECRET", "magnet:?[redacted]"},
      {"smb://user:SECRET@nas/share/x.iso", "smb://nas/share/x.iso"},
      // Texts the parser refuses: a password with unescaped delimiters must not leak.
      {"http://user:SEC@RET@host/x?k=SECRET", "http://host/x?[redacted]"},
      {"http://user:SE?CRET@host/", "http://host/"},
      {"http://user:SE#CRET@host/", "http://host/"},
      {"not a url?key=SECRET", "not a url?[redacted]"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string got = RedactURL(c.url);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace moxel::http
