// The openssl and basenc programs are the oracles here: every expected cipher text, MAC and
// base64 text comes from them, never from the code under test.
#include "megacrypt/megacrypt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testing/file_helpers.h"
#include "testing/temp_dir.h"

namespace moxel::megacrypt {
namespace {

using ::moxel::testing::TempDir;

// Written out here and not taken from the shared texts, so a change to the message the user sees
// makes the attribute tests fail.
constexpr std::string_view kWrongKeyText =
    "chave do Mega errada: confira se o link foi copiado inteiro, com o que vem depois do #";

// Two lower-case digits per byte, leading zeros kept (0x0a gives "0a"), so a 16-byte key always
// gives the 32 digits that openssl expects after -K.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A view without a copy: the text must outlive the span. A temporary passed straight into a call
// is fine, as it lives until the full expression ends.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies by length, so NUL bytes inside the data are kept.
std::string AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Repeatable test data: the C++ standard fixes the output of mt19937, so a seed gives the same
// bytes on every machine. The low byte of each number is used, one number per byte, so a shorter
// text is the start of a longer one with the same seed.
std::string Pseudo(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// The same bytes as Pseudo(N, seed), in the array form that keys, nonces and MACs have.
template <size_t N>
std::array<uint8_t, N> PseudoArray(uint32_t seed) {
  std::array<uint8_t, N> out;
  std::string bytes = Pseudo(N, seed);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The first executable match in PATH order, or an empty string when there is none.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" the entries end at 8 and 13. The last one has no colon, so its end is the
  // text's size, and the next start, 14, lies past it and stops the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Runs an oracle program; a missing program is a failure, not a skip, so a machine without the
// packages of scripts/debian-packages cannot pass silently.
std::string RunOracle(std::vector<std::string> args, std::string input) {
  std::string program = Which(args[0]);
  if (program.empty()) {
    ADD_FAILURE() << args[0] << " is not in PATH; scripts/debian-packages installs it";
    // ADD_FAILURE marks the test as failed without stopping it. The caller goes on with an empty
    // output, so code that indexes into an oracle's output has to check its size first.
    return {};
  }
  args[0] = program;
  ProcessOptions options(std::move(args), 64 << 20, 4096);
  options.stdin_data = std::move(input);
  auto result = RunProcess(Context::Background(), options);
  if (!result) {
    ADD_FAILURE() << result.error().Text();
    return {};
  }
  // A program that exits with an error is recorded too, but its output is still returned.
  EXPECT_TRUE(result->Succeeded()) << program << ": " << result->err;
  return result->out;
}

// `openssl enc` with padding off; an empty iv leaves -iv out (ECB).
std::string Openssl(std::string_view cipher, std::span<const uint8_t> key, const std::string& iv,
                    const std::string& input, bool decrypt = false) {
  // With -nopad the output is as long as the input, so CBC and ECB need whole 16-byte blocks from
  // the caller; CTR takes any length. The key goes in as it is: callers holding a 32-byte file key
  // must fold it first.
  std::vector<std::string> args = {"openssl", "enc", std::string("-") + std::string(cipher),
                                   "-nopad",  "-K",  Hex(key)};
  if (!iv.empty()) {
    args.push_back("-iv");
    args.push_back(iv);
  }
  if (decrypt) args.push_back("-d");
  return RunOracle(std::move(args), input);
}

// Independent of FoldKey, so a wrong fold in the code cannot hide behind the oracle.
AesKey TestFold(const FileKey& key) {
  AesKey out;
  for (size_t i = 0; i < 16; ++i) out[i] = key[i] ^ key[16 + i];
  return out;
}

// Bytes 16-23 of the file key; the eight bytes after them are the MAC and stay out.
Nonce NonceOf(const FileKey& key) {
  Nonce n;
  std::copy(key.begin() + 16, key.begin() + 24, n.begin());
  return n;
}

// Carries the number of chunks beside the MAC, so a test can check that the reference itself cut
// the data where expected. A failed oracle gives zeros in both.
struct ReferenceMac {
  MetaMac mac;
  size_t chunks;
};

// The MEGA file MAC built from openssl alone: per chunk one CBC encryption of the zero-padded
// chunk with IV nonce‖nonce (its last block is the chunk MAC), folded into the file MAC by one
// ECB block encryption, then condensed to 8 bytes.
ReferenceMac OpensslMac(const AesKey& key, const Nonce& nonce, const std::string& data) {
  // Where each chunk ends, not its size: chunks grow by 128 KiB from 128 KiB to 1 MiB, so the ends
  // are 131072, then 131072 + 262144 = 393216, and so on up to 4718592. After these eight, each
  // chunk adds 1 MiB until the data is covered. The list is spelled out so that it does not share
  // ChunkSize's arithmetic.
  std::vector<size_t> ends = {131072, 393216, 786432, 1310720, 1966080, 2752512, 3670016, 4718592};
  while (ends.back() < data.size()) ends.push_back(ends.back() + 1048576);
  const std::string iv = Hex(nonce) + Hex(nonce);
  std::string file_mac(16, '\0');
  size_t start = 0;
  size_t chunks = 0;
  for (size_t end : ends) {
    // Data that stops exactly at a chunk's end gets no empty chunk after it: 131072 bytes are one
    // chunk. Empty data has no chunk at all, and its MAC stays zero.
    if (start >= data.size()) break;
    std::string chunk = data.substr(start, std::min(end, data.size()) - start);
    // Rounds up to whole blocks with NULs: 1 byte becomes 16, while a length already divisible by
    // 16 is unchanged.
    chunk.resize((chunk.size() + 15) / 16 * 16, '\0');
    const std::string enc = Openssl("aes-128-cbc", key, iv, chunk);
    // After a failed oracle the output is empty, and `enc.size() - 16` below would wrap around to
    // a huge index.
    if (enc.size() != chunk.size()) return {};
    // The chunk's last cipher block is mixed in before the ECB step. Because that step runs after
    // every chunk, the result depends on the order of the chunks, not just on their contents.
    for (size_t i = 0; i < 16; ++i) file_mac[i] ^= enc[enc.size() - 16 + i];
    file_mac = Openssl("aes-128-ecb", key, "", file_mac);
    if (file_mac.size() != 16) return {};
    start = end;
    ++chunks;
  }
  ReferenceMac out{};
  // Condenses 16 bytes to 8: bytes 0-3 XOR 4-7 give the first half, bytes 8-11 XOR 12-15 the
  // second.
  for (size_t j = 0; j < 4; ++j) {
    out.mac[j] = static_cast<uint8_t>(file_mac[j] ^ file_mac[j + 4]);
    out.mac[j + 4] = static_cast<uint8_t>(file_mac[j + 8] ^ file_mac[j + 12]);
  }
  out.chunks = chunks;
  return out;
}

// Hands out the data at most `max_read` bytes per call, as a socket or pipe might.
Reader StringReader(const std::string& data, size_t max_read) {
  // A std::function copies its lambda, so the position lives behind a shared_ptr and all copies of
  // the Reader advance together. The data is held by reference and must outlive the Reader.
  auto pos = std::make_shared<size_t>(0);
  return [&data, max_read, pos](std::span<uint8_t> buf) -> Result<size_t> {
    // At the end of the data the last term is 0, and a result of 0 is what a Reader returns for
    // the end of the stream. A `max_read` of 0 would therefore look like empty data.
    const size_t n = std::min({buf.size(), max_read, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, reinterpret_cast<char*>(buf.data()));
    *pos += n;
    return n;
  };
}

// --- base64 ---

TEST(DecodeTest, AgreesWithBasenc) {
  // The lengths leave every remainder modulo 3, so all three padding forms occur. 57 bytes give
  // exactly one full line of 76 characters, and 58 spill over into a second one.
  for (size_t len : {0, 1, 2, 3, 4, 5, 16, 31, 32, 33, 57, 58, 100, 301}) {
    SCOPED_TRACE(len);
    const std::string bytes = Pseudo(len, 1000 + static_cast<uint32_t>(len));
    // basenc pads with "=" and breaks lines every 76 characters; both must be tolerated.
    const std::string wrapped = RunOracle({"basenc", "--base64url"}, bytes);
    auto decoded = Decode(wrapped);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(AsString(*decoded), bytes);

    // Encode writes neither padding nor line breaks, so both are taken off the oracle's text
    // before comparing.
    std::string unpadded = wrapped;
    std::erase(unpadded, '\n');
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(Encode(AsBytes(bytes)), unpadded);
    auto again = Decode(unpadded);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(AsString(*again), bytes);
  }
}

TEST(DecodeTest, LeftoverBitsAgreeWithBasenc) {
  // "QR" carries 4 bits beyond its one byte; neither decoder insists they be zero.
  for (std::string text : {"QR", "QUJ", "QUJDRB"}) {
    SCOPED_TRACE(text);
    // basenc gets the text filled up to a multiple of four, Decode gets it bare: "QR" gains two
    // signs, "QUJ" one, "QUJDRB" two.
    std::string padded = text + std::string((4 - text.size() % 4) % 4, '=');
    const std::string want = RunOracle({"basenc", "--base64url", "-d"}, padded);
    auto got = Decode(text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(AsString(*got), want);
  }
}

// The rows follow Decode's order of work: blanks around the text go first, then trailing "=", and
// after that only commas and line breaks are skipped. So "QUI,=" passes, since the sign is last,
// while in "QUI=," the comma shields it and it is met as an invalid symbol. "QUJDR" has five
// symbols, and the single one left over carries 6 bits, too few for a byte.
TEST(DecodeTest, ToleranceTable) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
    std::string_view want;  // decoded bytes when ok
  };
  const Case cases[] = {
      {"plain", "QUJD", true, "ABC"},
      {"empty", "", true, ""},
      {"only blanks", " \t\n ", true, ""},
      {"surrounding blanks", " \t QUJD \r\n", true, "ABC"},
      {"no-break space around", "\u00a0QUJD\u00a0", true, "ABC"},
      {"line breaks inside", "QU\nJ\r\nD", true, "ABC"},
      {"two symbols", "QQ", true, "A"},
      {"one pad", "QUI=", true, "AB"},
      {"many pads", "QUI===", true, "AB"},
      {"pad then blank", "QUI= \n", true, "AB"},
      {"url alphabet", "-_8", true, "\xfb\xff"},
      {"standard alphabet", "+/8=", true, "\xfb\xff"},
      {"commas", "Q,U,J,D", true, "ABC"},
      {"comma before trailing pad", "QUI,=", true, "AB"},
      {"pad before comma", "QUI=,", false, ""},
      {"pad inside", "QU=JD", false, ""},
      {"leading pad", "=QUJD", false, ""},
      {"space inside", "QU JD", false, ""},
      {"tab inside", "QU\tJD", false, ""},
      {"star", "QUJD*", false, ""},
      {"non-ascii inside", "QU\u00e9JD", false, ""},
      {"cut to one symbol", "QUJDR", false, ""},
      {"single symbol", "Q", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.text);
    // An ASSERT ends the whole test at the first row that disagrees; it also guarantees that
    // `*got` below holds a value.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? Hex(*got) : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(AsString(*got), c.want);
    }
  }
}

TEST(ParseFileKeyTest, AcceptsTheTextFormsOfOneKey) {
  FileKey key = PseudoArray<32>(7);
  // Bytes whose encoding holds both "-" and "_", so the standard-alphabet row differs.
  key[0] = 0xfb;
  key[1] = 0xef;
  key[2] = 0xff;
  const std::string url = Encode(key);
  // 32 bytes are 256 bits; 42 symbols carry 252 of them, so a 43rd is needed for the last four.
  ASSERT_EQ(url.size(), 43u);
  // The bits of fb ef ff regroup into the values 62, 62, 63, 63, which are "-", "-", "_", "_" in
  // the URL alphabet.
  ASSERT_EQ(url.substr(0, 4), "--__");
  std::string standard = url;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  std::string with_commas = url;
  // Inserts from the back, at 40, 32, 24, 16 and 8, so a new comma does not shift the places still
  // to come.
  for (size_t i = 40; i > 0; i -= 8) with_commas.insert(i, ",");

  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"url-safe, 43 characters", url}, {"padded", url + "="},
      {"standard alphabet", standard},  {"standard alphabet padded", standard + "="},
      {"commas inside", with_commas},   {"blanks around", "  " + url + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseFileKey(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, key);
  }
}

// Most of these texts are valid base64 of the wrong length: 42 characters carry 252 bits and
// decode to 31 bytes, and an empty text decodes to none. The last row keeps all 43 characters but
// holds one outside the alphabet. Both kinds of failure must give the same message.
TEST(ParseFileKeyTest, RefusesAnythingButThirtyTwoBytes) {
  const FileKey key = PseudoArray<32>(8);
  const std::string url = Encode(key);
  const std::array<uint8_t, 16> folder_key = PseudoArray<16>(9);
  struct Case {
    std::string_view name;
    std::string text;
  };
  const Case cases[] = {
      {"42 characters", url.substr(0, 42)},
      {"16-byte folder key", Encode(folder_key)},
      {"33 bytes", Encode(AsBytes(Pseudo(33, 10)))},
      {"empty", ""},
      {"not base64", url.substr(0, 20) + "!" + url.substr(21)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseFileKey(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "chave do arquivo do Mega inválida");
  }
}

// --- key layout ---

TEST(KeyTest, FoldAndComposeFollowTheKeyLayout) {
  FileKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  AesKey folded = FoldKey(key);
  // i XOR (i + 16) is 16 for every i below 16.
  EXPECT_EQ(Hex(folded), "10101010101010101010101010101010");

  // Three different seeds, so a nonce and a MAC put in each other's place would show.
  const AesKey aes = PseudoArray<16>(11);
  const Nonce nonce = PseudoArray<8>(12);
  const MetaMac mac = PseudoArray<8>(13);
  const FileKey composed = ComposeFileKey(aes, nonce, mac);
  // The first 16 bytes of the composed key are not the AES key itself but its XOR with the nonce
  // and MAC behind it, so the key is checked by folding it back.
  EXPECT_EQ(TestFold(composed), aes);
  EXPECT_EQ(Hex(std::span(composed).subspan(16, 8)), Hex(nonce));
  EXPECT_EQ(Hex(std::span(composed).subspan(24, 8)), Hex(mac));
}

// --- XORAt ---

class CipherTest : public ::testing::Test {
 protected:
  // Every test of this fixture decrypts with the same key, while openssl gets the parts of that
  // key cut out by the test's own helpers.
  void SetUp() override {
    key_ = PseudoArray<32>(21);
    auto cipher = NewCipher(key_);
    ASSERT_TRUE(cipher.has_value()) << cipher.error().Text();
    cipher_.emplace(*cipher);
  }

  // openssl's CTR stream with the counter block nonce‖counter, from its first byte.
  std::string OpensslCtr(std::string_view counter_hex, const std::string& data) {
    // The counter block is 16 bytes: 8 of nonce and 8 of big-endian block number, so `counter_hex`
    // must have 16 digits.
    return Openssl("aes-128-ctr", TestFold(key_), Hex(NonceOf(key_)) + std::string(counter_hex),
                   data);
  }

  FileKey key_;
  // Cipher has no public constructor and comes out of NewCipher, so the fixture needs an optional
  // to exist before SetUp fills it.
  std::optional<Cipher> cipher_;
};

// The offsets cover a block's start, its last byte and places inside it. Offset 37 is block 2 with
// 5 bytes to skip; offset 15 with two bytes crosses from block 0 into block 1 within one call. The
// last row is the final block a 64-bit offset can reach, and its division by 16 leaves the top hex
// digit of the counter 0.
TEST_F(CipherTest, XORAtMatchesOpensslCtrAtAnyOffset) {
  struct Case {
    uint64_t offset;
    std::string_view counter;  // offset / 16, big-endian
    size_t len;
  };
  const Case cases[] = {
      {0, "0000000000000000", 1},
      {0, "0000000000000000", 100},
      {15, "0000000000000000", 2},
      {16, "0000000000000001", 33},  // counter 1, nothing skipped
      {37, "0000000000000002", 4099},
      {1048581, "0000000000010000", 64},
      {0x123456789abULL, "000000123456789a", 77},
      {0xfffffffffffffff0ULL, "0fffffffffffffff", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const std::string plain = Pseudo(c.len, static_cast<uint32_t>(c.len));
    // openssl starts at the block boundary; the bytes before the offset are dropped.
    const size_t skip = c.offset % 16;
    // Filler zeros take up the skipped key stream: for offset 37, openssl gets 5 zeros and then
    // the text, and the first 5 bytes of its output are dropped.
    const std::string want = OpensslCtr(c.counter, std::string(skip, '\0') + plain).substr(skip);
    std::string got = plain;
    cipher_->XORAt({reinterpret_cast<uint8_t*>(got.data()), got.size()}, c.offset);
    EXPECT_EQ(Hex(AsBytes(got)), Hex(AsBytes(want)));
  }
}

TEST_F(CipherTest, EmptyBufferIsLeftAlone) {
  std::string data = "unchanged";
  // A zero-length span over real memory, at an offset inside a block: XORAt returns before it
  // would make a context or skip key stream.
  cipher_->XORAt({reinterpret_cast<uint8_t*>(data.data()), 0}, 5);
  EXPECT_EQ(data, "unchanged");
}

// Decrypting back to front would fail if the Cipher carried a running counter from call to call;
// the key stream may depend on the offset alone.
TEST_F(CipherTest, PiecesInAnyOrderEqualTheWholeFile) {
  const std::string plain = Pseudo(300001, 31);
  const std::string whole = OpensslCtr("0000000000000000", plain);
  ASSERT_EQ(whole.size(), plain.size());

  struct Case {
    std::string_view name;
    std::vector<size_t> cuts;  // piece boundaries inside the file
    bool reverse;
  };
  const Case cases[] = {
      {"split at 37, front first", {37}, false},
      {"split at 37, back first", {37}, true},
      {"uneven pieces, back first", {1, 17, 18, 4097, 131073, 200003, 299999}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The boundaries serve as both piece ends and file offsets: a cut at 37 gives 0, 37 and
    // 300001, so piece 0 starts at offset 0 and piece 1 at 37.
    std::vector<size_t> bounds = {0};
    bounds.insert(bounds.end(), c.cuts.begin(), c.cuts.end());
    bounds.push_back(plain.size());
    std::vector<std::string> pieces;
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      pieces.push_back(whole.substr(bounds[i], bounds[i + 1] - bounds[i]));
    }
    std::vector<size_t> order(pieces.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (c.reverse) std::reverse(order.begin(), order.end());
    for (size_t i : order) {
      // The offset belongs to the piece, not to its turn, so `bounds[i]` is right in either order.
      cipher_->XORAt({reinterpret_cast<uint8_t*>(pieces[i].data()), pieces[i].size()}, bounds[i]);
    }
    std::string joined;
    for (const std::string& p : pieces) joined += p;
    // Compared as a truth value: a failing EXPECT_EQ would print both texts of 300 kB.
    EXPECT_TRUE(joined == plain);
  }
}

TEST_F(CipherTest, ThreadsShareOneCipher) {
  const std::string plain = Pseudo(1 << 20, 32);
  const std::string whole = OpensslCtr("0000000000000000", plain);
  std::string out = whole;
  const Cipher& shared = *cipher_;
  {
    // Eight segments, each written in uneven buffers, as the engine's connections do.
    std::vector<std::jthread> threads;
    // 1048576 / 8 + 3 = 131075, which is no multiple of 16, so neighbouring threads meet inside a
    // cipher block while their byte ranges stay apart. The last segment is 24 bytes shorter.
    const size_t segment = out.size() / 8 + 3;
    for (size_t start = 0; start < out.size(); start += segment) {
      // `start` is captured by value because the loop moves it on while the threads run.
      threads.emplace_back([&, start] {
        const size_t end = std::min(start + segment, out.size());
        for (size_t pos = start; pos < end;) {
          // 65521 leaves 1 when divided by 16, so each full buffer begins one byte further into a
          // block than the one before it.
          const size_t n = std::min<size_t>(end - pos, 65521);
          shared.XORAt({reinterpret_cast<uint8_t*>(out.data()) + pos, n}, pos);
          pos += n;
        }
      });
    }
  }
  // The jthreads join when the block above ends, so every write to `out` has finished here.
  EXPECT_TRUE(out == plain);
}

// --- MAC ---

TEST(MacTest, MatchesOpensslChunkByChunk) {
  const FileKey key = PseudoArray<32>(41);
  struct Case {
    size_t len;
    size_t chunks;
  };
  // Pairs on either side of a chunk's end: 131072 bytes fill the first chunk and one more byte
  // opens the second. 4718592 is the end of the eighth chunk, and 5767168 the end of the ninth,
  // which shows that chunks stop growing at 1 MiB.
  const Case cases[] = {
      {0, 0},      {1, 1},       {100, 1},     {131072, 1},  {131073, 2},   {393216, 2},
      {393217, 3}, {4718592, 8}, {4718593, 9}, {5767168, 9}, {5767169, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string data = Pseudo(c.len, static_cast<uint32_t>(c.len) + 1);
    const ReferenceMac want = OpensslMac(TestFold(key), NonceOf(key), data);
    // Checks the oracle before it is used as one: a wrong cut in the reference would otherwise
    // look like an error in MAC.
    ASSERT_EQ(want.chunks, c.chunks) << "the reference's chunking is off";
    if (c.len == 0) {
      EXPECT_EQ(Hex(want.mac), "0000000000000000");
    }
    // One reader fills whole chunks; the other hands out odd short pieces, which must make no
    // difference because a chunk is read in full before its MAC is taken.
    for (size_t max_read : {size_t{1} << 30, size_t{4099}}) {
      SCOPED_TRACE(max_read);
      auto got = MAC(StringReader(data, max_read), key);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(Hex(*got), Hex(want.mac));
    }
  }
}

// The engine's path: openssl encrypts a file, the Cipher decrypts it in segments, VerifyFile
// checks what landed on disk.
class VerifyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = Pseudo(1310723, 51);  // four chunks and three bytes of a fifth
    const AesKey aes = PseudoArray<16>(52);
    const Nonce nonce = PseudoArray<8>(53);
    // The MAC must come first: it fills the last 8 bytes of the file key, and ComposeFileKey also
    // mixes it into the first 16.
    const ReferenceMac mac = OpensslMac(aes, nonce, plain_);
    ASSERT_EQ(mac.chunks, 5u);
    key_ = ComposeFileKey(aes, nonce, mac.mac);
    encrypted_ = Openssl("aes-128-ctr", aes, Hex(nonce) + "0000000000000000", plain_);
    ASSERT_EQ(encrypted_.size(), plain_.size());
  }

  // The descriptor is freshly opened, so FdReader starts at the file's first byte, as the MAC
  // requires. It is closed after VerifyFile has returned, since the Reader merely borrows it.
  Status VerifyPath(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open failed");
    Status s = VerifyFile(FdReader(fd), key_);
    ::close(fd);
    return s;
  }

  TempDir tmp_;
  std::string plain_;
  std::string encrypted_;
  FileKey key_;
};

TEST_F(VerifyFileTest, DecryptedFileWithItsKeyPasses) {
  // The key travels between components as text.
  auto key = ParseFileKey(Encode(key_));
  ASSERT_TRUE(key.has_value());
  auto cipher = NewCipher(*key);
  ASSERT_TRUE(cipher.has_value());
  std::string data = encrypted_;
  for (size_t pos = 0; pos < data.size();) {
    // 262139 leaves 11 when divided by 16, so the second piece starts 11 bytes into a block and
    // the decryption has to skip key stream.
    const size_t n = std::min<size_t>(data.size() - pos, 262139);
    cipher->XORAt({reinterpret_cast<uint8_t*>(data.data()) + pos, n}, pos);
    pos += n;
  }
  ASSERT_TRUE(data == plain_);
  moxel::testing::WriteBytes(tmp_ / "file", data);
  Status s = VerifyPath(tmp_ / "file");
  EXPECT_TRUE(s.has_value()) << s.error().Text();
}

TEST_F(VerifyFileTest, OneFlippedByteIsCorruptedThroughWraps) {
  // The first byte, the last byte of chunk one, the first of chunk two, a byte inside chunk four,
  // and the file's last byte, which sits in the short chunk padded with zeros. A chunk left out of
  // the MAC would let one of these pass.
  for (size_t pos :
       {size_t{0}, size_t{131071}, size_t{131072}, size_t{786433}, plain_.size() - 1}) {
    SCOPED_TRACE(pos);
    std::string data = plain_;
    data[pos] = static_cast<char>(data[pos] ^ 0x01);
    moxel::testing::WriteBytes(tmp_ / "file", data);
    Status s = VerifyPath(tmp_ / "file");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), kCorruptedText);
    // Each Wrap puts its own text in front, so the outermost comes first, while the kind beneath
    // must stay recognisable.
    const Error wrapped = Wrap(Wrap(s.error(), "mega"), "download 7");
    EXPECT_TRUE(IsKind(wrapped, ErrCorrupted));
    EXPECT_EQ(wrapped.Text(), "download 7: mega: " + std::string(kCorruptedText));
  }
}

// The engine deletes a file when the error is ErrCorrupted, so a failed read must never carry that
// kind: the data on disk may be intact.
TEST_F(VerifyFileTest, ReadErrorsAreNotCorruption) {
  const std::filesystem::path dir = tmp_.path();
  // Opening a folder for reading works, but read on it fails, which gives a real system error
  // without a faulty disk.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  struct Case {
    std::string_view name;
    Reader reader;
    std::string want;
  };
  // Hands out `good_bytes` of the file (none when 0), then fails.
  auto failing_after = [this](size_t good_bytes) -> Reader {
    auto inner = StringReader(plain_, good_bytes);
    // Shared for the same reason as StringReader's position: copies of the Reader must count down
    // together.
    auto left = std::make_shared<size_t>(good_bytes);
    return [inner, left](std::span<uint8_t> buf) -> Result<size_t> {
      // An error and not 0, which would mean the end of the stream and turn this into a MAC
      // mismatch. It also comes before `inner`, whose limit of 0 in the first row would report
      // just that.
      if (*left == 0) return Fail("leitura simulada falhou");
      // Asks for no more than is left, so the counter cannot drop below zero. With 136072 good
      // bytes the first read fills chunk one, the second gives 5000 bytes of chunk two, and the
      // third fails.
      auto n = inner(buf.first(std::min(buf.size(), *left)));
      if (n) *left -= *n;
      return n;
    };
  };
  const Case cases[] = {
      {"fails at once", failing_after(0), "leitura simulada falhou"},
      {"fails in the second chunk", failing_after(131072 + 5000), "leitura simulada falhou"},
      {"a folder", FdReader(dir_fd), "read: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = VerifyFile(c.reader, key_);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
    EXPECT_FALSE(IsKind(Wrap(s.error(), "mega"), ErrCorrupted));
  }
  ::close(dir_fd);
}

// --- attributes and node keys ---

TEST(DecryptAttrsTest, Table) {
  // Two keys, so the "wrong key" row decrypts a well-formed block with the other one. CBC without
  // padding does not notice: it yields noise, and the missing "MEGA{" gives it away.
  const AesKey key = PseudoArray<16>(61);
  const AesKey other = PseudoArray<16>(62);
  // 32 hex digits stand for the 16 zero bytes of the IV.
  const std::string zero_iv(32, '0');
  // An attribute block as the service stores it: zero-padded, CBC with a zero IV, base64.
  auto block = [&](std::string plain) {
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    return Encode(AsBytes(Openssl("aes-128-cbc", key, zero_iv, plain)));
  };
  struct Case {
    std::string_view name;
    std::string encoded;
    // A span owns nothing, so the key arrays are named variables that outlive the table.
    std::span<const uint8_t> key;
    bool ok;
    std::string want;  // the name, or the error text (a prefix when ends with ": ")
  };
  const std::array<uint8_t, 15> short_key{};
  // "exactly one block" is 16 characters long and leaves no NUL to strip. In the row with 20 extra
  // NULs the text grows from 13 to 33 bytes and is padded to 48, so stripping has to go on past
  // whole blocks. "MEGA alone" fails because the brace is part of the prefix looked for.
  const Case cases[] = {
      {"name", block(R"(MEGA{"n":"foto.jpg","c":"x"})"), key, true, "foto.jpg"},
      {"key in upper case", block(R"(MEGA{"N":"Á b.mkv"})"), key, true, "Á b.mkv"},
      {"no name", block(R"(MEGA{"c":"abc"})"), key, true, ""},
      {"exactly one block", block(R"(MEGA{"n":"abcd"})"), key, true, "abcd"},
      {"padding of two blocks", block(std::string(R"(MEGA{"n":"z"})") + std::string(20, '\0')), key,
       true, "z"},
      {"18 bytes", Encode(AsBytes(Pseudo(18, 63))), key, false, "atributos do Mega inválidos"},
      {"empty", "", key, false, "atributos do Mega inválidos"},
      {"not base64", "@@@@@@@@@@@@@@@@@@@@@@", key, false, "atributos do Mega inválidos"},
      {"wrong key", block(R"(MEGA{"n":"foto.jpg"})"), other, false, std::string(kWrongKeyText)},
      {"no MEGA prefix", block(R"({"n":"x"})"), key, false, std::string(kWrongKeyText)},
      {"MEGA alone", block("MEGA"), key, false, std::string(kWrongKeyText)},
      {"broken JSON", block(R"(MEGA{"n":)"), key, false, "atributos do Mega: "},
      {"name not a text", block(R"(MEGA{"n":5})"), key, false, "atributos do Mega: "},
      {"15-byte key", block(R"(MEGA{"n":"x"})"), short_key, false, "aes: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecryptAttrs(c.encoded, c.key);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().Text());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
      // The prefix must be followed by a reason; the prefix alone is not enough.
      EXPECT_GT(got.error().Text().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

// Encrypts under the test's own fold and decrypts under FoldKey, so the name comes back only when
// the two folds agree.
TEST(DecryptAttrsTest, FileAttributesUseTheFoldedFileKey) {
  const FileKey file_key = PseudoArray<32>(64);
  std::string plain = R"(MEGA{"n":"video.mp4"})";
  plain.resize(32, '\0');
  const std::string encoded =
      Encode(AsBytes(Openssl("aes-128-cbc", TestFold(file_key), std::string(32, '0'), plain)));
  auto got = DecryptAttrs(encoded, FoldKey(file_key));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "video.mp4");
}

// The 20-byte key is paired with a valid length of 32, as the block length is checked before the
// key and would otherwise hide the key's error.
TEST(DecryptNodeKeyTest, Table) {
  const std::array<uint8_t, 16> folder_key = PseudoArray<16>(71);
  const std::array<uint8_t, 20> long_key{};
  struct Case {
    std::string_view name;
    size_t len;
    std::span<const uint8_t> key;
    std::string error;  // empty when it must succeed
  };
  const Case cases[] = {
      {"file node, 32 bytes", 32, folder_key, ""},
      {"folder node, 16 bytes", 16, folder_key, ""},
      {"20 bytes", 20, folder_key, "chave de item do Mega inválida"},
      {"empty", 0, folder_key, "chave de item do Mega inválida"},
      {"33 bytes", 33, folder_key, "chave de item do Mega inválida"},
      {"20-byte folder key", 32, long_key, "aes: tamanho de chave inválido: 20 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Any 16 bytes are a valid AES block, so pseudo-random data can stand in for an encrypted key;
    // openssl says what it decrypts to.
    const std::string enc = Pseudo(c.len, 72 + static_cast<uint32_t>(c.len));
    auto got = DecryptNodeKey(AsBytes(enc), c.key);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->size(), c.len);
    EXPECT_EQ(Hex(*got), Hex(AsBytes(Openssl("aes-128-ecb", c.key, "", enc, true))));
  }
}

}  // namespace
}  // namespace moxel::megacrypt
