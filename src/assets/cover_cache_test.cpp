/*
 * Runs CoverFor against a fake thumbnail host and a cache directory on disk. A test sets up what
 * the host serves, lists, holds back or redirects, then checks the result, the files left in the
 * directory and the requests the host recorded. The concurrency tests hold requests at the host to
 * fix the moment at which a further caller arrives, and several tests end by checking that no key
 * lock is left behind.
 */
#include "assets/cover_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "assets/fetcher_test_fixture.h"
#include "testing/fake_artwork.h"
#include "testing/file_helpers.h"

namespace moxel::assets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CoverCacheTest : public FetcherTest {
 protected:
  fs::path Capas() { return cache_ / "capas"; }
  fs::path Png(std::string_view system, std::string_view name) {
    return Capas() / (CoverKey(system, name) + ".png");
  }
  fs::path Miss(std::string_view system, std::string_view name) {
    return Capas() / (CoverKey(system, name) + ".none");
  }
  int ImageGets() {
    int n = 0;
    for (const auto& r : fakes_.thumbnails.Requests()) {
      if (r.method == "GET" && r.path.starts_with("/libretro-thumbnails/")) ++n;
    }
    return n;
  }
  // A missing directory only sets ec and gives an empty list. Dot files are listed too, so an
  // empty result also rules out a leftover part file.
  std::vector<std::string> CapasFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Capas(), ec)) out.push_back(e.path().filename());
    return out;
  }
  void SetMissAge(std::string_view system, std::string_view name, std::chrono::hours age) {
    fs::create_directories(Capas());
    testing::WriteBytes(Miss(system, name), "");
    // Set last, since writing the file would reset its time.
    fs::last_write_time(Miss(system, name), std::chrono::file_clock::from_sys(Now() - age));
  }
};

TEST_F(CoverCacheTest, KeysFoldCaseAndKeepSystemsApart) {
  EXPECT_EQ(CoverKey("ROMs/SNES", "Some Game"), CoverKey("ROMs/SNES", "SOME GAME"));
  // Only the name is folded; the system goes in as given, so two system strings have separate
  // keys.
  EXPECT_NE(CoverKey("ROMs/PSX", "Some Game"), CoverKey("PlayStation 1", "Some Game"));
  EXPECT_EQ(CoverKey("ROMs/SNES", "Some Game").size(), 40u);
  // SHA-1 over the system, a zero byte and the lower-cased name.
  EXPECT_EQ(CoverKey("ROMs/SNES", "SÃO Paulo"), "8b33e89a425db8273e220628a1cab24b157853d7");
}

TEST_F(CoverCacheTest, UnknownSystemIsNoCoverWithoutAnyWork) {
  // RepoName has nothing for this system, so CoverFor returns ahead of MakeDirs and the first
  // request.
  auto got = fetcher_->CoverFor(Context::Background(), "Outros", "x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsKind(got.error(), kNoCover));
  EXPECT_EQ(got.error().Text(), "sem capa");
  EXPECT_FALSE(fs::exists(Capas()));
  EXPECT_TRUE(fakes_.thumbnails.Requests().empty());
}

TEST_F(CoverCacheTest, DirectProbeIsSavedAndServedFromDiskAfterwards) {
  const std::string png = testing::TinyPng(1, 2, 3);
  // "Sonic & Knuckles.zip" loses .zip and its & becomes _, which gives this image name and, once
  // encoded, the path checked below.
  fakes_.thumbnails.SetImage("Sonic _ Knuckles.png", png);
  auto got = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Sonic & Knuckles.zip");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Png("ROMs/SNES", "Sonic & Knuckles.zip"));
  EXPECT_EQ(testing::ReadBytes(*got), png);
  ASSERT_FALSE(RawRequests().empty());
  EXPECT_EQ(RawRequests().front(), "HEAD " + RawPath("Sonic%20_%20Knuckles.png"));
  const size_t requests = fakes_.thumbnails.Requests().size();
  // The key covers the whole name, extension included, in lower case, so this spelling finds the
  // same PNG before any request.
  ASSERT_TRUE(fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "SONIC & KNUCKLES.ZIP"));
  EXPECT_EQ(fakes_.thumbnails.Requests().size(), requests);
}

TEST_F(CoverCacheTest, IndexMatchIsSavedUnderTheKey) {
  const std::string png = testing::TinyPng(9, 9, 9);
  // With the HEAD probes missing, the index has to lead to the image, by a fuzzy match of "Some
  // Game".
  fakes_.thumbnails.SetHeadMisses(true);
  fakes_.thumbnails.SetImage("Some Game (USA) (Rev 1).png", png);
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Some Game (USA) (Rev 1).png"}});
  auto got = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Some Game");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(testing::ReadBytes(Png("ROMs/SNES", "Some Game")), png);
  EXPECT_EQ(covers_->KeyLocks(), 0u);
}

TEST_F(CoverCacheTest, MissMarkersLastSevenDays) {
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Other.png"}});
  SetMissAge("ROMs/SNES", "Fresh Miss", 6 * 24h);
  auto fresh = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Fresh Miss");
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(IsKind(fresh.error(), kNoCover));
  EXPECT_TRUE(fakes_.thumbnails.Requests().empty());

  SetMissAge("ROMs/SNES", "Old Miss", 8 * 24h);
  auto old = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Old Miss");
  ASSERT_FALSE(old);
  EXPECT_TRUE(IsKind(old.error(), kNoCover));
  EXPECT_FALSE(fakes_.thumbnails.Requests().empty());
  EXPECT_EQ(testing::FileMode(Miss("ROMs/SNES", "Old Miss")) & 0777, 0644);
  const auto renewed = fs::last_write_time(Miss("ROMs/SNES", "Old Miss"));
  // The second miss writes the marker anew, which restarts its 7 days.
  EXPECT_GT(renewed, std::chrono::file_clock::from_sys(Now() - 8 * 24h));

  const Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  // With no PNG or marker to answer, the call gets as far as AcquireSlot, which refuses an ended
  // context before anything is written.
  auto stopped = fetcher_->CoverFor(cancelled, "ROMs/SNES", "Never Looked");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "context canceled");
  EXPECT_FALSE(fs::exists(Miss("ROMs/SNES", "Never Looked")));
}

TEST_F(CoverCacheTest, SixLookupsAtOnceAndTheSeventhGivesUpOnCancel) {
  fakes_.thumbnails.Hold();
  std::vector<std::thread> six;
  for (int i = 0; i < 6; ++i) {
    // Distinct names give distinct keys; one shared name would queue on its key lock and never
    // reach six requests at once.
    six.emplace_back([&, i] {
      (void)fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Game " + std::to_string(i));
    });
  }
  ASSERT_TRUE(fakes_.thumbnails.WaitForHeld(6, 30s));
  const Context seventh_ctx = Context::WithCancel(Context::Background());
  // Cancel may land before or during the seventh's wait; the slots are all taken, so both orders
  // end in a false AcquireSlot.
  std::thread canceller([&] { seventh_ctx.Cancel(); });
  auto seventh = fetcher_->CoverFor(seventh_ctx, "ROMs/SNES", "Game 7");
  canceller.join();
  ASSERT_FALSE(seventh);
  EXPECT_EQ(seventh.error().Text(), "context canceled");
  EXPECT_EQ(fakes_.thumbnails.MaxInFlight(), 6);
  // The six stay blocked until this, so it must come before the joins.
  fakes_.thumbnails.Release();
  for (std::thread& t : six) t.join();
  EXPECT_EQ(fakes_.thumbnails.MaxInFlight(), 6);
  EXPECT_EQ(covers_->KeyLocks(), 0u);
}

TEST_F(CoverCacheTest, OneKeyAskedTwiceAtOnceIsFetchedOnce) {
  fakes_.thumbnails.SetImage("Twice.png", testing::TinyPng());
  fakes_.thumbnails.Hold();
  std::vector<Result<fs::path>> got(2, Fail("not run"));
  std::thread first(
      [&] { got[0] = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Twice"); });
  // The first call now sits in a request with the key lock held. Whether the second waits for that
  // lock or arrives after it is released, it finds the saved PNG.
  ASSERT_TRUE(fakes_.thumbnails.WaitForHeld(1, 30s));
  std::thread second(
      [&] { got[1] = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "TWICE"); });
  fakes_.thumbnails.Release();
  first.join();
  second.join();
  ASSERT_TRUE(got[0]) << got[0].error().Text();
  ASSERT_TRUE(got[1]) << got[1].error().Text();
  EXPECT_EQ(*got[0], *got[1]);
  EXPECT_EQ(ImageGets(), 1);
  EXPECT_EQ(covers_->KeyLocks(), 0u);
}

TEST_F(CoverCacheTest, AFailedIndexLeavesNoMarkerAndIsListedAgain) {
  fakes_.thumbnails.SetHeadMisses(true);
  // A listing error says nothing about the cover itself, so no marker may follow.
  fakes_.thumbnails.SetAnswer("contents", 500, "down");
  auto failed = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Some Game");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(IsKind(failed.error(), kNoCover));
  EXPECT_FALSE(fs::exists(Miss("ROMs/SNES", "Some Game")));
  const int listed = fakes_.thumbnails.Count("contents");
  fakes_.thumbnails.ClearAnswer("contents");
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Unrelated.png"}});
  // DropIndex removed the failed entry, so this call lists again; the name is absent from a good
  // listing, and that does earn a marker.
  auto missed = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Some Game");
  ASSERT_FALSE(missed);
  EXPECT_TRUE(IsKind(missed.error(), kNoCover));
  EXPECT_GT(fakes_.thumbnails.Count("contents"), listed);
  EXPECT_TRUE(fs::exists(Miss("ROMs/SNES", "Some Game")));
}

TEST_F(CoverCacheTest, OnlyAWholePngIsKept) {
  // The first body opens with a real PNG, so the signature check would pass it and the size cap
  // must stop it; the second is short and must fail on its first 8 bytes.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"Too Big", testing::TinyPng() + std::string(8 << 10, 'x')},  // over the lowered cap
      {"Html Page", "<html><body>rate limited</body></html>"},
  };
  for (const Case& c : cases) {
    fakes_.thumbnails.SetImage(std::string(c.name) + ".png", c.body);
    auto got = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_FALSE(IsKind(got.error(), kNoCover)) << c.name;
  }
  EXPECT_TRUE(CapasFiles().empty()) << CapasFiles().size();
}

TEST_F(CoverCacheTest, ARedirectToAnInternalAddressIsNotFollowed) {
  // The guard refuses these addresses before connecting, so nothing is sent to them; 0.0.0.0
  // would only reach this machine anyway.
  const std::string origin = fakes_.thumbnails.Origin();
  const std::string port = origin.substr(origin.rfind(':') + 1);
  struct Case {
    std::string location;
    std::string blocked;
  } cases[] = {
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
      {"http://0.0.0.0:" + port + "/followed.png", "0.0.0.0"},
  };
  // The direct HEAD probe meets the redirect and counts as a miss; this listing carries the lookup
  // on to the download, whose error reaches the caller.
  fakes_.thumbnails.SetListing(std::string(kSnesRepo), {{"Some Game.png"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    fakes_.thumbnails.SetRedirect("raw", c.location);
    const size_t gets = ImageGets();
    auto got = fetcher_->CoverFor(Context::Background(), "ROMs/SNES", "Some Game");
    ASSERT_FALSE(got);
    EXPECT_FALSE(IsKind(got.error(), kNoCover));
    EXPECT_NE(got.error().Text().find("endereço interno bloqueado: " + c.blocked),
              std::string::npos)
        << got.error().Text();
    EXPECT_TRUE(CapasFiles().empty()) << CapasFiles().size();
    // A new GET at the fake shows the refusal came at the redirect, not before the download began.
    EXPECT_GT(ImageGets(), gets);
  }
  // The second target bears the fake's own port, so a followed redirect would be recorded here.
  for (const auto& r : fakes_.thumbnails.Requests()) EXPECT_NE(r.path, "/followed.png");
  EXPECT_EQ(covers_->KeyLocks(), 0u);
}

}  // namespace
}  // namespace moxel::assets
