// The client against a real smbd on loopback.
#include "smbfs/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "base/files.h"
#include "secretstore/libsecret_store.h"
#include "testing/file_helpers.h"
#include "testing/free_port.h"
#include "testing/loopback_guard.h"
#include "testing/memory_secret_store.h"
#include "testing/scoped_env.h"
#include "testing/smbd_server.h"
#include "testing/system_tools.h"
#include "testing/temp_dir.h"

namespace moxel::smbfs {
namespace {

namespace fs = std::filesystem;
using moxel::testing::SmbdServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A file with its missing folders.
void Put(const fs::path& path, const std::string& bytes) {
  // Existing folders are no error here, so several files can be put into one tree.
  fs::create_directories(path.parent_path());
  moxel::testing::WriteBytes(path, bytes);
}

// The same seed gives the same bytes in every run, and tests use different seeds to get files of
// equal size with different content.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class SmbClientTest : public ::testing::Test {
 protected:
  // The fixture only borrows the server: nothing here stops it or empties its shares. Tests
  // therefore put their files into folders with names of their own, and a new test should do the
  // same.
  void SetUp() override {
    auto started = SmbdServer::ForProcess();
    // Stands before the assertion, so that a machine where the server is unavailable skips the
    // test instead of failing it.
    MOXEL_SKIP_IF_UNAVAILABLE(started);
    ASSERT_TRUE(started) << started.error().Text();
    server_ = *started;
    // The file does not exist yet, which the credentials read as an empty document. No login is
    // saved at the start of a test.
    credentials_.SetCredentialsFile(tmp_ / "config" / "smb.json");
  }

  SmbdServer& server() { return *server_; }

  // The default guard lets loopback through, which a plain AddressGuard refuses. The clients hold
  // a reference to the fixture's credentials, so they must not outlive the test.
  std::unique_ptr<Client> NewClient(resolver::AddressGuard guard = moxel::testing::LoopbackGuard(),
                                    milliseconds timeout = seconds(15)) {
    return std::make_unique<Client>(
        ClientOptions{.guard = std::move(guard), .credentials = credentials_, .timeout = timeout});
  }

  // Reads until a read returns zero bytes. A failed read is recorded and also ends the loop, which
  // would otherwise never finish on a broken connection. With the 64 KiB buffer, a file of 300000
  // bytes needs at least five reads, so the position must advance properly between them.
  static std::string ReadAll(File& file) {
    std::string out;
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      auto n = file.Read(Context::Background(), buffer);
      EXPECT_TRUE(n) << n.error().Text();
      if (!n || *n == 0) return out;
      out.append(buffer.begin(), buffer.begin() + static_cast<long>(*n));
    }
  }

  SmbdServer* server_ = nullptr;
  moxel::testing::TempDir tmp_;
  // Declared before the credentials, which are built on a reference to it and are destroyed first.
  moxel::testing::MemorySecretStore secrets_;
  Credentials credentials_{secrets_};
};

// The address names a share "x" that is not among the expected ones, which shows that the share
// part is ignored. The expected order also fixes the sorting without regard to case: by bytes,
// "Jogos" would come first.
TEST_F(SmbClientTest, SharesHidesTheAdministrativeOnes) {
  auto client = NewClient();
  auto shares = client->Shares(Context::Background(),
                               "smb://127.0.0.1:" + std::to_string(server().Port()) + "/x");
  ASSERT_TRUE(shares) << shares.error().Text();
  EXPECT_EQ(*shares, (std::vector<std::string>{"fotos", "Jogos", "privado"}));
}

// Four files are written, but the ones below ".git" and "$RECYCLE.BIN" must not appear, so exactly
// two items remain. The different lengths, two and four bytes, tie each reported size to its file.
// The path of an item starts with the name of the listed folder, not with the share.
TEST_F(SmbClientTest, ListWalksAndSkipsHiddenEntries) {
  const fs::path dir = server().ShareDir("Jogos") / "lista";
  Put(dir / "b.iso", "bbbb");
  Put(dir / "A.iso", "aa");
  Put(dir / ".git" / "config", "x");
  Put(dir / "$RECYCLE.BIN" / "old.iso", "x");
  auto client = NewClient();
  auto listed = client->List(Context::Background(), server().Url("Jogos", "lista"));
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->Name, "lista");
  EXPECT_FALSE(listed->Truncated);
  ASSERT_EQ(listed->Items.size(), 2u);
  EXPECT_EQ(listed->Items[0].Name, "A.iso");
  EXPECT_EQ(listed->Items[0].URL, server().Url("Jogos", "lista/A.iso"));
  EXPECT_EQ(listed->Items[0].Path, std::vector<std::string>{"lista"});
  EXPECT_EQ(listed->Items[0].Size, 2);
  EXPECT_EQ(listed->Items[1].Name, "b.iso");
  EXPECT_EQ(listed->Items[1].Size, 4);
}

// Each round puts one file into the current folder and then goes one "d" deeper, giving f0.bin at
// depth 0 to f9.bin at depth 9. The walk includes depth 8, so nine files are listed and f9.bin is
// left out, which sets the truncation flag. The path of f8.bin has nine parts: "fundo" and eight
// times "d".
TEST_F(SmbClientTest, DeepTreeStopsAtDepthEight) {
  fs::path dir = server().ShareDir("Jogos") / "fundo";
  std::string rel = "fundo";
  for (int depth = 0; depth <= 9; ++depth) {
    Put(dir / ("f" + std::to_string(depth) + ".bin"), "x");
    dir /= "d";
  }
  auto listed = NewClient()->List(Context::Background(), server().Url("Jogos", "fundo"));
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->Truncated);
  ASSERT_EQ(listed->Items.size(), 9u);
  EXPECT_EQ(listed->Items.back().Name, "f8.bin");
  EXPECT_EQ(listed->Items.back().Path.size(), 9u);
}

// Listing the address of a file fills File and leaves Items empty. The label is the folder that
// holds the file, and "/" stands in for it when the file lies directly in the share.
TEST_F(SmbClientTest, FileAddressGivesTheFileWithItsFolderLabel) {
  Put(server().ShareDir("Jogos") / "raiz.bin", "12345");
  Put(server().ShareDir("Jogos") / "PS2" / "jogo.iso", "123");
  auto client = NewClient();
  struct Case {
    std::string path;
    std::string folder;
    int64_t size;
  };
  for (const Case& c : {Case{"raiz.bin", "/", 5}, Case{"PS2/jogo.iso", "PS2", 3}}) {
    SCOPED_TRACE(c.path);
    auto listed = client->List(Context::Background(), server().Url("Jogos", c.path));
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_TRUE(listed->Items.empty());
    ASSERT_TRUE(listed->File.has_value());
    EXPECT_EQ(listed->File->Path, std::vector<std::string>{c.folder});
    EXPECT_EQ(listed->File->Size, c.size);
    EXPECT_EQ(listed->File->URL, server().Url("Jogos", c.path));
  }
}

// The names hold a space, a percent sign, a hash and a letter outside ASCII, which have to be
// escaped in an address and read back unchanged. Each listed address is opened just as it was
// returned, so an error in either direction shows.
TEST_F(SmbClientTest, ListedAddressesOpenToTheSameBytes) {
  const fs::path dir = server().ShareDir("Jogos") / "nomes";
  const std::vector<std::string> names = {"com espaço.bin", "cem%.bin", "sharp#1.bin", "é.bin"};
  for (size_t i = 0; i < names.size(); ++i) {
    // Length and fill byte both differ by name, from 100 times "a" to 103 times "d", so opening
    // the wrong file cannot pass.
    Put(dir / names[i], std::string(100 + i, static_cast<char>('a' + i)));
  }
  auto client = NewClient();
  auto listed = client->List(Context::Background(), server().Url("Jogos", "nomes"));
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Items.size(), names.size());
  for (const Item& item : listed->Items) {
    SCOPED_TRACE(item.URL);
    auto file = client->Open(Context::Background(), item.URL);
    ASSERT_TRUE(file) << file.error().Text();
    EXPECT_EQ((*file)->Name(), item.Name);
    EXPECT_EQ(ReadAll(**file), moxel::testing::ReadBytes(dir / item.Name));
    EXPECT_TRUE((*file)->Close());
  }
}

TEST_F(SmbClientTest, OpenSeeksAndRefusesAShareRoot) {
  std::string content(300000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, so a read that starts a
  // few bytes off gives different content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Put(server().ShareDir("Jogos") / "seek.bin", content);
  auto client = NewClient();
  auto file = client->Open(Context::Background(), server().Url("Jogos", "seek.bin"));
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ((*file)->Name(), "seek.bin");
  EXPECT_EQ((*file)->Size(), 300000);
  // Ten bytes before the end of 300000 is offset 299990. A failed seek becomes -1 and fails the
  // comparison instead of reading an absent value.
  ASSERT_EQ((*file)->Seek(-10, SEEK_END).value_or(-1), 299990);
  EXPECT_EQ(ReadAll(**file), content.substr(299990));

  // The two addresses are refused at different places with the same text: the share root before
  // any connection, as its path is empty, and the folder after its Stat.
  for (const std::string& address : {server().Url("Jogos"), server().Url("Jogos", "PS2")}) {
    // Made here so that the folder exists even when this test runs alone; otherwise the second
    // address would give "not found".
    Put(server().ShareDir("Jogos") / "PS2" / "x", "x");
    auto root = client->Open(Context::Background(), address);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().Text(), "endereço SMB não aponta para um arquivo");
  }
}

// Callers tell these failures apart by kind, so the kind is compared and the text only printed.
// The cases cover a wrong password, a guest on a private share, a missing share and a missing path
// inside an existing share.
TEST_F(SmbClientTest, ErrorsAreTheSharedValues) {
  auto client = NewClient();
  const std::string host = "127.0.0.1:" + std::to_string(server().Port());
  const std::string user = SmbdServer::kUser;
  struct Case {
    std::string address;
    const ErrorKind* kind;
  };
  const Case cases[] = {
      {"smb://" + user + ":errada@" + host + "/privado", &kAuthRequired},
      {"smb://" + host + "/privado", &kAuthRequired},
      {"smb://" + host + "/naoexiste", &kNotFound},
      {"smb://" + host + "/Jogos/nao/existe", &kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto listed = client->List(Context::Background(), c.address);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(IsKind(listed.error(), *c.kind)) << listed.error().Text();
  }
  // The right password opens the same share, which shows that the refusals above came from the
  // login and not from the share itself. List does not save the password of an address, so the
  // cases cannot influence each other.
  auto with_user =
      client->List(Context::Background(), "smb://" + user + ":SEGREDO@" + host + "/privado");
  EXPECT_TRUE(with_user) << with_user.error().Text();
}

// Three failures are told apart: an address without a share, a port nobody listens on, and a
// server that takes the connection but never answers. The last two must name the host as the user
// typed it.
TEST_F(SmbClientTest, ConnectionFailuresNameTheHost) {
  moxel::testing::SilentListener silent;
  auto client = NewClient(moxel::testing::LoopbackGuard(), seconds(1));
  auto no_share =
      client->List(Context::Background(), "smb://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(no_share);
  EXPECT_TRUE(IsKind(no_share.error(), kChooseShare));
  // Zero connections shows that the missing share was noticed before the network was touched.
  EXPECT_EQ(silent.Connections(), 0);

  auto closed_port = moxel::testing::FreePort();
  ASSERT_TRUE(closed_port);
  auto refused =
      client->List(Context::Background(), "smb://127.0.0.1:" + std::to_string(*closed_port) + "/a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("não deu para conectar em 127.0.0.1: "))
      << refused.error().Text();

  const auto started = std::chrono::steady_clock::now();
  auto hung = client->List(Context::Background(),
                           "smb://127.0.0.1:" + std::to_string(silent.port()) + "/a");
  ASSERT_FALSE(hung);
  // The timeout is one second; the limit of three leaves room for a slow machine but would still
  // catch a request that ignores the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(3));
  EXPECT_TRUE(hung.error().Text().starts_with("não deu para conectar em 127.0.0.1: "))
      << hung.error().Text();
}

TEST_F(SmbClientTest, OnlyCheckedAddressesAreDialled) {
  moxel::testing::SilentListener silent;
  // A guard with default settings refuses loopback. The listener would count an attempt, so zero
  // connections shows that the check comes before dialling.
  auto shipped = NewClient(resolver::AddressGuard());
  auto refused = shipped->List(Context::Background(),
                               "smb://127.0.0.1:" + std::to_string(silent.port()) + "/a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsKind(refused.error(), kAddressRefused));
  EXPECT_TRUE(refused.error().Text().starts_with("endereço não permitido: "));
  EXPECT_EQ(silent.Connections(), 0);

  // Names are answered by this function alone, and the counter shows how often the client asks.
  // "nas.test" leads to the test server; "ll.test" leads to a link-local address, which stays
  // refused even though this guard allows loopback.
  int lookups = 0;
  const auto lookup = [&](const std::string& host) -> Result<std::vector<http::IpAddress>> {
    ++lookups;
    if (host == "nas.test") return std::vector{*http::IpAddress::Parse("127.0.0.1")};
    if (host == "ll.test") return std::vector{*http::IpAddress::Parse("169.254.1.1")};
    return Fail("no such host");
  };
  auto named = NewClient(moxel::testing::LoopbackGuard(lookup));
  Put(server().ShareDir("Jogos") / "nome" / "n.bin", "n");
  auto listed = named->List(Context::Background(),
                            "smb://nas.test:" + std::to_string(server().Port()) + "/Jogos/nome");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->Items.size(), 1u);
  // One lookup for the whole listing: the checked address is dialled, and the name is not resolved
  // again. The count is taken before "ll.test" is used, which would raise it.
  EXPECT_EQ(lookups, 1);
  auto link_local = named->List(Context::Background(),
                                "smb://ll.test:" + std::to_string(server().Port()) + "/Jogos");
  ASSERT_FALSE(link_local);
  EXPECT_TRUE(IsKind(link_local.error(), kAddressRefused));
}

// The server is paused only after the file is open, so the stall hits the read and then the close.
// Both must end near the one-second timeout, and each gets its own two-second limit.
TEST_F(SmbClientTest, FrozenServerFailsReadAndCloseWithinTheTimeout) {
  Put(server().ShareDir("Jogos") / "frio.bin", std::string(4 << 20, 'f'));
  auto client = NewClient(moxel::testing::LoopbackGuard(), seconds(1));
  auto file = client->Open(Context::Background(), server().Url("Jogos", "frio.bin"));
  ASSERT_TRUE(file) << file.error().Text();
  ASSERT_TRUE(server().Pause());
  std::vector<uint8_t> buffer(1 << 20);
  auto started = std::chrono::steady_clock::now();
  auto n = (*file)->Read(Context::Background(), buffer);
  // Between Pause and Resume only EXPECT checks are used. A failing ASSERT would leave the test at
  // once and keep the server paused for the tests after it.
  EXPECT_FALSE(n);
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
  started = std::chrono::steady_clock::now();
  (void)(*file)->Close();
  // Destroying the file is timed together with Close, since cleaning up may also have to wait for
  // the server.
  file->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
  ASSERT_TRUE(server().Resume());
  // List makes a new connection, so the broken one from before must not affect it.
  auto again = client->List(Context::Background(), server().Url("Jogos"));
  EXPECT_TRUE(again) << again.error().Text();
}

// The written configuration demands Kerberos, which neither login here uses. If the library read
// it from the home folder, the guest listing and the listing with a user and password would both
// fail.
TEST_F(SmbClientTest, UserConfigurationChangesNothing) {
  Put(tmp_ / "home" / ".smb" / "smb.conf", "[global]\n  client use kerberos = required\n");
  // Must be set before the clients connect, since the library would look for the user's
  // configuration below HOME.
  moxel::testing::ScopedEnv home("HOME", (tmp_ / "home").string());
  auto listed = NewClient()->List(Context::Background(), server().Url("Jogos"));
  EXPECT_TRUE(listed) << listed.error().Text();
  auto user = NewClient()->List(Context::Background(),
                                "smb://" + std::string(SmbdServer::kUser) + ":SEGREDO@127.0.0.1:" +
                                    std::to_string(server().Port()) + "/privado");
  EXPECT_TRUE(user) << user.error().Text();
}

// Runs the same 24 MiB upload three ways, each in its own folder: from nothing, from a partial
// file prepared by hand, and after a cancellation. Random content makes a lost, repeated or
// shifted block visible in the final comparison.
TEST_F(SmbClientTest, UploadCopiesAndResumes) {
  constexpr size_t kMiB = 1 << 20;
  const std::string content = RandomBytes(24 * kMiB, 7);
  const fs::path local = tmp_ / "Zelda.iso";
  Put(local, content);
  auto client = NewClient();
  std::vector<std::pair<int64_t, int64_t>> reports;
  const auto record = [&](int64_t done, int64_t total) { reports.emplace_back(done, total); };

  auto fresh = client->Upload(Context::Background(), server().Url("Jogos", "up1"), "Zelda.iso",
                              local, record);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(*fresh, server().Url("Jogos", "up1/Zelda.iso"));
  EXPECT_EQ(moxel::testing::ReadBytes(server().ShareDir("Jogos") / "up1" / "Zelda.iso"), content);

  // The first 10 MiB under the partial name stand for an earlier, broken upload. The first
  // progress report must then be 10485760 rather than 0, which shows that the upload continued
  // instead of starting again.
  Put(server().ShareDir("Jogos") / "up2" / "Zelda.iso.moxel-parte", content.substr(0, 10 * kMiB));
  reports.clear();
  auto resumed = client->Upload(Context::Background(), server().Url("Jogos", "up2"), "Zelda.iso",
                                local, record);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().first, static_cast<int64_t>(10 * kMiB));
  EXPECT_EQ(moxel::testing::ReadBytes(server().ShareDir("Jogos") / "up2" / "Zelda.iso"), content);

  // Cancelled from its own progress report, then taken up again from the partial file.
  const Context ctx = Context::WithCancel(Context::Background());
  auto cancelled = client->Upload(ctx, server().Url("Jogos", "up3"), "Zelda.iso", local,
                                  [&](int64_t done, int64_t) {
                                    // Waits for a report above zero, so that the partial file
                                    // already holds data when the upload stops.
                                    if (done > 0) ctx.Cancel();
                                  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsKind(cancelled.error(), kCancelled));
  const fs::path partial = server().ShareDir("Jogos") / "up3" / "Zelda.iso.moxel-parte";
  ASSERT_TRUE(fs::exists(partial));
  // How much was written before the stop varies, so the size is measured and the next upload must
  // start its reports at just that number.
  const auto kept = static_cast<int64_t>(fs::file_size(partial));
  EXPECT_GT(kept, 0);
  reports.clear();
  auto again = client->Upload(Context::Background(), server().Url("Jogos", "up3"), "Zelda.iso",
                              local, record);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(reports.front().first, kept);
  EXPECT_EQ(moxel::testing::ReadBytes(server().ShareDir("Jogos") / "up3" / "Zelda.iso"), content);
}

// An upload whose target already exists has two outcomes: equal content is kept and its address
// returned, different content gets a free name beside it.
TEST_F(SmbClientTest, UploadKeepsAnIdenticalFileAndAvoidsADifferentOne) {
  const std::string content = RandomBytes(100000, 8);
  const fs::path local = tmp_ / "Zelda.iso";
  Put(local, content);
  const fs::path there = server().ShareDir("Jogos") / "same" / "Zelda.iso";
  Put(there, content);
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // Moves the time back a day, so that writing the file again would show as a newer time even if
  // the bytes came out the same. Together with the absence of progress reports, this shows that
  // nothing was copied.
  fs::last_write_time(there, old_time);
  auto client = NewClient();
  int reports = 0;
  auto same = client->Upload(Context::Background(), server().Url("Jogos", "same"), "Zelda.iso",
                             local, [&](int64_t, int64_t) { ++reports; });
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(*same, server().Url("Jogos", "same/Zelda.iso"));
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(fs::last_write_time(there), old_time);

  // Same size, other seed: the size alone cannot tell the two files apart, so the content has to
  // be compared.
  Put(there, RandomBytes(100000, 9));
  auto other = client->Upload(Context::Background(), server().Url("Jogos", "same"), "Zelda.iso",
                              local, nullptr);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(*other, server().Url("Jogos", "same/Zelda (2).iso"));
}

// The write test creates the missing folders on its way and must leave nothing of its own in them.
// A share that does not accept writes gives its own kind of error.
TEST_F(SmbClientTest, TestWriteMakesTheFolderOrIsRefused) {
  auto client = NewClient();
  ASSERT_TRUE(client->TestWrite(Context::Background(), server().Url("Jogos", "novo/sub")));
  const fs::path made = server().ShareDir("Jogos") / "novo" / "sub";
  ASSERT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(fs::is_empty(made));

  Status refused = client->TestWrite(Context::Background(), server().Url("fotos"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsKind(refused.error(), kWriteRefused)) << refused.error().Text();
}

// The desktop keyring of the test run (scripts/with-keyring).
TEST_F(SmbClientTest, SavedPasswordsLiveInTheKeyring) {
  // Both stores are used with the same host as key and differ only in their schema. The second
  // holds a value that saving and deleting an SMB password must leave alone.
  secretstore::LibsecretStore smb_store(secretstore::kSmbSchema);
  secretstore::LibsecretStore settings(secretstore::kSettingsSchema);
  const std::string host = "127.0.0.1";
  // A lookup shows whether a keyring answers at all. Without one the test is skipped, unless the
  // environment variable demands a keyring, in which case it fails.
  if (auto probe = smb_store.Lookup(host); !probe) {
    if (std::getenv("MOXEL_REQUIRE_KEYRING") != nullptr) FAIL() << probe.error().Text();
    GTEST_SKIP() << "no Secret Service reachable: " << probe.error().Text();
  }
  ASSERT_TRUE(settings.Store(host, "um ajuste"));
  // Built on the real keyring instead of the fixture's store in memory, with a file of its own.
  Credentials credentials(smb_store);
  credentials.SetCredentialsFile(tmp_ / "keyring" / "smb.json");
  Client client(
      ClientOptions{.guard = moxel::testing::LoopbackGuard(), .credentials = credentials});
  const std::string where = host + ":" + std::to_string(server().Port()) + "/privado";
  // Normalizing saves the password and returns the address with the user but without it. The later
  // checks find the secret under the host alone, with no port.
  auto normalized =
      client.Normalize("smb://" + std::string(SmbdServer::kUser) + ":SEGREDO@" + where);
  ASSERT_TRUE(normalized) << normalized.error().Text();
  EXPECT_EQ(*normalized, "smb://" + std::string(SmbdServer::kUser) + "@" + where);
  EXPECT_EQ(smb_store.Lookup(host).value(), std::optional<std::string>("SEGREDO"));
  EXPECT_EQ(settings.Lookup(host).value(), std::optional<std::string>("um ajuste"));

  // This address has neither user nor password, so success means that both came from the saved
  // login.
  auto listed = client.List(Context::Background(), "smb://" + where);
  EXPECT_TRUE(listed) << listed.error().Text();

  // An empty user deletes the saved login. The same address then falls back to the guest, whom the
  // private share refuses.
  ASSERT_TRUE(client.SaveCredential(host, "", "", ""));
  EXPECT_EQ(smb_store.Lookup(host).value(), std::nullopt);
  auto refused = client.List(Context::Background(), "smb://" + where);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsKind(refused.error(), kAuthRequired));
  EXPECT_TRUE(settings.Delete(host));
}

}  // namespace
}  // namespace moxel::smbfs
