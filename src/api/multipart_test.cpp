/*
 * Tests ParseMultipart from both sides: forms it must accept, with their exact contents, and forms
 * it must refuse. Small builders put well-formed bodies together from header blocks and data, and
 * cases that need a broken or unusual layout spell out the raw bytes instead. Each table runs
 * through one loop, with SCOPED_TRACE naming the case that failed.
 */
#include "api/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace moxel::api {
namespace {

struct Part {
  std::string headers;  // header lines, each ending in CRLF
  std::string data;
};

// Joins the parts into a complete body. The CRLF after each part's data belongs to the next
// delimiter, not to the data, and a preamble needs its own CRLF for the same reason: the parser
// looks for "\r\n--" plus the boundary unless the body opens with the dashes.
std::string Body(const std::string& boundary, const std::vector<Part>& parts,
                 const std::string& preamble = "", const std::string& epilogue = "") {
  std::string body = preamble.empty() ? "" : preamble + "\r\n";
  for (const Part& part : parts) {
    body += "--" + boundary + "\r\n" + part.headers + "\r\n" + part.data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n" + epilogue;
}

// The headers end in one CRLF; Body adds the second, which makes the blank line that closes the
// header block.
Part File(const std::string& name, const std::string& filename, const std::string& data) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
              "\"\r\nContent-Type: application/x-bittorrent\r\n",
          data};
}

Part Field(const std::string& name, const std::string& value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"\r\n", value};
}

// The payload's explicit length of 14 keeps the NUL, where a plain literal would stop. Its
// "\r\n--XYZ" is followed by "Q", neither "--" nor a line end, so FindDelimiter must search on;
// "\r\n-XYZ" lacks a dash and never matches.
TEST(ParseMultipart, ReadsFilesAndFieldsAsViewsIntoTheBody) {
  // The file holds NULs, CRLFs and a near-delimiter that must not end the part.
  const std::string payload = std::string("d8:\0\r\nx\r\n--XYZ", 14) + "Q\r\n-XYZ tail";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {"plain boundary", "multipart/form-data; boundary=XYZ",
       Body("XYZ",
            {Field("category_override", "ROMs/SNES"), File("torrent", "a.torrent", payload)})},
      {"quoted boundary, upper-case type, preamble and epilogue",
       "Multipart/Form-Data; charset=utf-8; boundary=\"XYZ\"",
       Body("XYZ", {Field("category_override", "ROMs/SNES"), File("torrent", "a.torrent", payload)},
            "ignored preamble", "ignored epilogue")},
      {"header names in any case, blanks after the delimiter", "multipart/form-data; boundary=XYZ",
       "--XYZ  \r\ncontent-disposition: form-data; name=category_override\r\n\r\nROMs/SNES\r\n"
       "--XYZ\r\nCONTENT-DISPOSITION: form-data; name=\"torrent\"; filename=\"a.torrent\"\r\n\r\n" +
           payload + "\r\n--XYZ--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parts point into c.body, which lives in the cases array and so outlives the form.
    auto form = ParseMultipart(c.content_type, c.body);
    ASSERT_TRUE(form.has_value()) << form.error().Text();
    ASSERT_EQ(form->parts.size(), 2u);
    const FormPart* file = form->File("torrent");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->data, payload);
    EXPECT_EQ(file->filename, "a.torrent");
    // Both ends of the view must lie inside the body, which a copied payload would not satisfy
    // even with equal bytes.
    EXPECT_GE(file->data.data(), c.body.data());
    EXPECT_LE(file->data.data() + file->data.size(), c.body.data() + c.body.size());
    EXPECT_EQ(form->Value("category_override"), "ROMs/SNES");
    // A file is not a value, and a value is not a file.
    EXPECT_EQ(form->Value("torrent"), std::nullopt);
    EXPECT_EQ(form->File("category_override"), nullptr);
  }
}

// An empty filename leaves the optional unset, so the part is found by Value and not by File. The
// second field shows that empty data is a present value, distinct from the nullopt of a name that
// is absent.
TEST(ParseMultipart, FileNeedsANonEmptyFilename) {
  const std::string body =
      Body("b", {Part{"Content-Disposition: form-data; name=\"torrent\"; filename=\"\"\r\n", "x"},
                 Field("other", "")});
  auto form = ParseMultipart("multipart/form-data; boundary=b", body);
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  EXPECT_EQ(form->File("torrent"), nullptr);
  EXPECT_EQ(form->Value("torrent"), "x");
  EXPECT_EQ(form->Value("other"), "");
  EXPECT_EQ(form->Value("missing"), std::nullopt);
}

TEST(ParseMultipart, RefusesBrokenOrOversizedForms) {
  const std::string ct = "multipart/form-data; boundary=b";
  std::vector<Part> many;
  for (int i = 0; i < 5; ++i) many.push_back(Field("f", "v"));
  const Part big_header{
      "Content-Disposition: form-data; name=\"f\"\r\nX-Pad: " + std::string(200, 'p') + "\r\n",
      "v"};
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    MultipartLimits limits;
  };
  // The limits sit just past what is allowed where a count matters: a boundary of 71 characters
  // against a maximum of 70, and five parts against four. The part with no header takes the
  // parser's separate branch for a block that starts with the blank line, and still fails for want
  // of a disposition.
  const Case cases[] = {
      {"not a form", "application/json", Body("b", {Field("f", "v")}), {}},
      {"no boundary", "multipart/form-data", Body("b", {Field("f", "v")}), {}},
      {"empty boundary", "multipart/form-data; boundary=\"\"", Body("b", {Field("f", "v")}), {}},
      {"boundary too long",
       "multipart/form-data; boundary=" + std::string(71, 'b'),
       Body(std::string(71, 'b'), {Field("f", "v")}),
       {}},
      {"unclosed quote", "multipart/form-data; boundary=\"b", Body("b", {Field("f", "v")}), {}},
      {"no opening delimiter", ct, "just text", {}},
      {"empty body", ct, "", {}},
      {"cut before the closing delimiter", ct, "--b\r\n" + Field("f", "v").headers + "\r\nv", {}},
      {"cut inside the part header", ct, "--b\r\nContent-Disposition: form-data; name=", {}},
      {"part without disposition", ct, Body("b", {Part{"Content-Type: text/plain\r\n", "v"}}), {}},
      {"part with no header at all", ct, Body("b", {Part{"", "v"}}), {}},
      {"disposition not form-data",
       ct,
       Body("b", {Part{"Content-Disposition: attachment; name=\"f\"\r\n", "v"}}),
       {}},
      {"header line without colon",
       ct,
       Body("b", {Part{"Content-Disposition: form-data; name=f\r\nbroken\r\n", "v"}}),
       {}},
      {"part header over the cap", ct, Body("b", {big_header}), {.max_part_header_bytes = 128}},
      {"too many parts", ct, Body("b", many), {.max_parts = 4}},
      {"garbage after a delimiter",
       ct,
       "--bxx\r\n" + Field("f", "v").headers + "\r\nv\r\n--b--",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = ParseMultipart(c.content_type, c.body, c.limits);
    // Only the refusal is checked, not its message, so a case may fail for another reason than its
    // name says without being noticed here.
    EXPECT_FALSE(form.has_value());
  }
  // At the caps exactly, the same forms pass.
  EXPECT_TRUE(ParseMultipart(ct, Body("b", many), {.max_parts = 5}).has_value());
  // The limit counts the header block without its last CRLF, hence the minus 2: 251 bytes of
  // headers make a block of 249. The parser searches four bytes further to find the blank line
  // that ends it.
  EXPECT_TRUE(ParseMultipart(ct, Body("b", {big_header}),
                             {.max_part_header_bytes = big_header.headers.size() - 2})
                  .has_value());
}

}  // namespace
}  // namespace moxel::api
