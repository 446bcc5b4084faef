/*
 * Exercises the secret store against a live keyring and against services that fail. The fixture
 * probes the keyring first and skips or fails when it cannot be reached, then removes the keys a
 * test registered. Tests outside the fixture need no keyring: one gives input that is refused
 * before any call, and two run in child processes with a bus address of their own. Those children
 * report back through Finish, whose exit code and text the parent checks.
 */
#include "secretstore/libsecret_store.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "testing/temp_dir.h"

namespace moxel::secretstore {
namespace {

// Kept apart from the schemas the program uses, so these tests can show that equal keys under two
// schemas do not meet.
constexpr char kOtherSchema[] = "io.moxel.Downloader.Test.Other";

bool KeyringRequired() {
  // The null check must come first, since a string_view cannot be built from a null pointer. Only
  // the exact value "1" counts; "true" or an empty value leaves the keyring optional.
  const char* value = std::getenv("MOXEL_REQUIRE_KEYRING");
  return value != nullptr && std::string_view(value) == "1";
}

// Tests of one run share one keyring daemon and run in parallel processes, so
// every key is new.
std::string UniqueKey(std::string_view what) {
  // The readable part tells which test left an item behind, and the random part keeps parallel
  // processes apart.
  return fmt::format("test.{}.{}", what, RandomHex(8));
}

// How many items the keyring holds for `key` under `schema_name`, counted
// behind the store's back.
int ItemCount(const std::string& schema_name, const std::string& key) {
  // Zero-filling also ends the attribute list: libsecret reads attributes until it meets a null
  // name, which is what entry 1 holds.
  SecretSchema schema{};
  schema.name = schema_name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
  // Created without free functions, so the table only borrows both strings; `key` outlives it.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  GError* err = nullptr;
  // SECRET_SEARCH_ALL is essential: by default the search stops at the first match, and a
  // duplicate item would go unnoticed.
  GList* items =
      secret_password_searchv_sync(&schema, attributes, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(attributes);
  if (err != nullptr) {
    ADD_FAILURE() << "search: " << err->message;
    g_error_free(err);
    // No caller expects -1, so the comparison fails too and a failed search cannot pass for an
    // empty keyring.
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  // The list and a reference to each item belong to the caller. When nothing is found the list is
  // null, which counts as 0 and needs no freeing.
  g_list_free_full(items, g_object_unref);
  return count;
}

// Runs against the session's real Secret Service (scripts/with-keyring).
class LibsecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Looks up a key that was never stored. Finding nothing is still a success, so only a failed
    // call means that the service is out of reach.
    auto probe = settings_.Lookup(UniqueKey("probe"));
    if (probe.has_value()) return;
    // Where a keyring is required, a missing one must fail loudly, or the whole fixture could be
    // skipped unnoticed. Both FAIL and GTEST_SKIP leave SetUp at once and keep the test body from
    // running.
    if (KeyringRequired()) {
      FAIL() << "MOXEL_REQUIRE_KEYRING=1 but the Secret Service cannot be reached: "
             << probe.error().Text();
    }
    GTEST_SKIP() << "no Secret Service reachable (" << probe.error().Text()
                 << "); run under: dbus-run-session -- scripts/with-keyring <test>";
  }

  // Also runs after a failed or skipped test. Each key is deleted from both stores without
  // tracking where it was written, which works because deleting an absent key succeeds.
  void TearDown() override {
    for (const auto& key : keys_) {
      EXPECT_TRUE(settings_.Delete(key).has_value());
      EXPECT_TRUE(other_.Delete(key).has_value());
    }
  }

  std::string NewKey(std::string_view what) {
    // Registered before the test uses it, so the item is cleaned up even if the test stops
    // halfway. The caller gets a copy, which stays valid when the vector grows.
    keys_.push_back(UniqueKey(what));
    return keys_.back();
  }

  LibsecretStore settings_{kSettingsSchema};
  LibsecretStore other_{kOtherSchema};
  std::vector<std::string> keys_;
};

TEST_F(LibsecretStoreTest, StoresOverwritesLooksUpAndDeletes) {
  const std::string key = NewKey("cycle");

  // Two layers are checked here: the outer result says whether the call worked, the inner optional
  // whether the key exists. An absent key is no error.
  auto missing = settings_.Lookup(key);
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_EQ(*missing, std::nullopt);

  ASSERT_TRUE(settings_.Store(key, "first-password").has_value());
  auto first = settings_.Lookup(key);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, "first-password");

  ASSERT_TRUE(settings_.Store(key, "second-password").has_value());
  auto second = settings_.Lookup(key);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(*second, "second-password");
  // Replaced, not added beside the old one.
  EXPECT_EQ(ItemCount(kSettingsSchema, key), 1);

  // Another instance sees what this one wrote: it lives in the keyring.
  LibsecretStore fresh(kSettingsSchema);
  auto seen = fresh.Lookup(key);
  ASSERT_TRUE(seen.has_value()) << seen.error().Text();
  EXPECT_EQ(*seen, "second-password");

  ASSERT_TRUE(settings_.Delete(key).has_value());
  auto gone = settings_.Lookup(key);
  ASSERT_TRUE(gone.has_value()) << gone.error().Text();
  EXPECT_EQ(*gone, std::nullopt);
  // Asks the keyring directly, so the result does not rest on the store's own Lookup.
  EXPECT_EQ(ItemCount(kSettingsSchema, key), 0);

  // Deleting twice must succeed: libsecret reports "nothing removed" without setting an error, and
  // the store passes that on as success.
  auto again = settings_.Delete(key);
  EXPECT_TRUE(again.has_value()) << again.error().Text();
}

TEST_F(LibsecretStoreTest, SameKeyUnderAnotherSchemaStaysSeparate) {
  const std::string key = NewKey("shared");
  ASSERT_TRUE(settings_.Store(key, "settings-value").has_value());

  // The key exists by now, but only under the settings schema, so this store must not see it.
  auto absent = other_.Lookup(key);
  ASSERT_TRUE(absent.has_value()) << absent.error().Text();
  EXPECT_EQ(*absent, std::nullopt);

  ASSERT_TRUE(other_.Store(key, "other-value").has_value());
  // A failed call falls back to nullopt, which differs from the expected text, so an error and a
  // missing value both fail the check.
  EXPECT_EQ(settings_.Lookup(key).value_or(std::nullopt), "settings-value");
  EXPECT_EQ(other_.Lookup(key).value_or(std::nullopt), "other-value");

  ASSERT_TRUE(other_.Delete(key).has_value());
  // The fallback must be some text here, because nullopt is the expected answer; with a nullopt
  // fallback a failed lookup would pass as a proper absence.
  EXPECT_EQ(other_.Lookup(key).value_or("error"), std::nullopt);
  EXPECT_EQ(settings_.Lookup(key).value_or(std::nullopt), "settings-value");
}

TEST_F(LibsecretStoreTest, ValuesRoundTripByteForByte) {
  // Keys must be valid UTF-8, but values need not be; a NUL byte is the one thing the store
  // refuses in them. The long value takes 8194 bytes, as "é" needs two in UTF-8.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"accents and emoji", "senha-ação-日本語-🔑"},
      {"spaces and quotes", " lead and trail \"q\" 'q' \\ "},
      {"control bytes", "tab\tnewline\ncarriage\r"},
      {"long", std::string(8192, 'x') + "é"},
      {"bytes that are not UTF-8", "ab\xff\xfe\xc3("},
      {"one byte", "z"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key per case, so a value left by an earlier case cannot be mistaken for this one.
    const std::string key = NewKey("value");
    auto stored = settings_.Store(key, c.value);
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
    auto got = settings_.Lookup(key);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // Compares an optional with a string, so the empty value must come back as a present, empty
    // string; nullopt would fail.
    EXPECT_EQ(*got, c.value);
  }
}

TEST_F(LibsecretStoreTest, KeysWithNonAsciiTextAreDistinct) {
  const std::string base = NewKey("chave");
  const std::string accented = base + "-ç";
  // Built by hand rather than by NewKey, so it has to be registered here for TearDown to delete
  // it. Having `base` as its prefix shows that keys are matched whole.
  keys_.push_back(accented);
  ASSERT_TRUE(settings_.Store(base, "plain").has_value());
  ASSERT_TRUE(settings_.Store(accented, "accented").has_value());
  EXPECT_EQ(settings_.Lookup(base).value_or(std::nullopt), "plain");
  EXPECT_EQ(settings_.Lookup(accented).value_or(std::nullopt), "accented");
}

TEST_F(LibsecretStoreTest, ConcurrentCallersOnOneStoreKeepTheirOwnValues) {
  constexpr int kThreads = 4;
  std::vector<std::string> keys;
  // Keys are made before any thread starts, because NewKey changes the fixture's vector without a
  // lock.
  for (int i = 0; i < kThreads; ++i) keys.push_back(NewKey(fmt::format("thread{}", i)));
  // Sized up front so that each thread writes only its own element and needs no lock.
  std::vector<std::string> failures(kThreads);
  {
    // Leaving this block joins the threads, so the failures are read only after the last write to
    // them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while threads run. What is
      // captured by reference outlives the join.
      threads.emplace_back([&, i] {
        for (int round = 0; round < 3; ++round) {
          const std::string value = fmt::format("value-{}-{}", i, round);
          if (auto s = settings_.Store(keys[i], value); !s) {
            failures[i] = s.error().Text();
            return;
          }
          // Only this thread writes this key, so the lookup must return what was just stored.
          // Thread 2 in round 1 expects "value-2-1"; anything else means that calls on the shared
          // store got mixed up.
          auto got = settings_.Lookup(keys[i]);
          if (!got || *got != value) {
            failures[i] =
                got ? fmt::format("read {}", got->value_or("nothing")) : got.error().Text();
            return;
          }
        }
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], "") << "thread " << i;
}

// Input the Secret Service cannot carry is refused before any call, and the
// refusal never quotes the secret.
TEST(LibsecretStoreInputTest, RefusesTextTheServiceCannotCarry) {
  LibsecretStore store(kSettingsSchema);
  // The NUL is appended as a character, giving 12 bytes. Written inside one literal, it would end
  // the string after "hunter2".
  const std::string nul_value = std::string("hunter2") + '\0' + "tail";

  auto with_nul = store.Store("romm_pass", nul_value);
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().Text().find("hunter2"), std::string::npos);

  // One key holds a NUL byte, kept by the explicit length 3. The other ends in a lone UTF-8 lead
  // byte whose second byte is absent.
  const std::string bad_keys[] = {std::string("a\0b", 3), "key\xc3"};
  for (const auto& key : bad_keys) {
    EXPECT_FALSE(store.Store(key, "v").has_value());
    EXPECT_FALSE(store.Lookup(key).has_value());
    EXPECT_FALSE(store.Delete(key).has_value());
  }
}

// The death tests below run their statement in a freshly started copy of this
// binary, so the session bus they point GLib at is the first one it connects
// to. They report through the exit code and a line on stderr.
[[noreturn]] void Finish(bool ok, const std::string& note) {
  // The parent looks for "PASS" in this output, and for exit code 0.
  std::fprintf(stderr, "%s: %s\n", ok ? "PASS" : "FAIL", note.c_str());
  std::fflush(stderr);
  // Ends the child at once, without running destructors or exit handlers, so control never returns
  // to the test code.
  std::_Exit(ok ? 0 : 1);
}

// Every call fails with an ordinary error whose text is "secret store: ...".
std::string CheckAllCallsFail(LibsecretStore& store, const ErrorKind* want_kind) {
  const std::string key = UniqueKey("unreachable");
  std::vector<Error> errors;
  // Each operation is tried even when another one wrongly succeeds, so the count below tells how
  // many failed.
  if (auto s = store.Store(key, "secret-value"); !s) errors.push_back(s.error());
  if (auto l = store.Lookup(key); !l) errors.push_back(l.error());
  if (auto d = store.Delete(key); !d) errors.push_back(d.error());
  if (errors.size() != 3) return fmt::format("{} of 3 calls failed", errors.size());
  for (const auto& err : errors) {
    if (!err.Text().starts_with("secret store: ")) return "unexpected text: " + err.Text();
    if (err.Text().find("secret-value") != std::string::npos) return "secret in " + err.Text();
    // A null `want_kind` accepts any kind of error. Where a timeout is expected, this check tells
    // it from another failure with the same text prefix.
    if (want_kind != nullptr && !IsKind(err, *want_kind)) return "wrong kind: " + err.Text();
  }
  // Empty text means no problem was found; callers pass it on to Finish as the note.
  return "";
}

TEST(LibsecretStoreFailureTest, UnreachableBusIsAnOrdinaryError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  moxel::testing::TempDir dir;
  // Points into a new temporary directory where no such socket exists, so connecting has to fail.
  const std::string address = fmt::format("unix:path={}/no-bus-here", dir.path().string());
  // The address is set before the first store call, since that call is what opens the bus
  // connection. No particular error kind is asked for: what matters is that each call returns an
  // error instead of hanging or crashing.
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        LibsecretStore store(kSettingsSchema, std::chrono::seconds(10));
        const std::string problem = CheckAllCallsFail(store, nullptr);
        Finish(problem.empty(), problem);
      },
      ::testing::ExitedWithCode(0), "PASS");
}

// Drops every method call addressed to this connection, so callers wait for a
// reply that never comes, as they do on a keyring stuck on an unlock prompt.
GDBusMessage* SwallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  // Only incoming calls are dropped. The connection's own RequestName call goes out and its reply
  // comes back, or the setup below could not finish.
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    // A filter owns the message it is given. Returning null swallows it, so the reference has to
    // be released here.
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

TEST(LibsecretStoreFailureTest, SilentServiceTimesOutAsAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The filter is installed before the name is requested, so no call can reach the connection
  // unfiltered. RequestName answers 1 when the caller became the primary owner; any other number
  // means the silent connection does not hold the name. Each of the three store calls then waits
  // out its 300 ms, and the watchdog's cancellation must surface as kDeadlineExceeded.
  EXPECT_EXIT(
      {
        // A private bus (it sets DBUS_SESSION_BUS_ADDRESS) on which a silent
        // connection owns the Secret Service name.
        GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        GError* err = nullptr;
        GDBusConnection* silent = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (silent == nullptr) Finish(false, err->message);
        g_dbus_connection_add_filter(silent, SwallowCalls, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            silent, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 0u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (reply == nullptr) Finish(false, err->message);
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        if (result != 1) Finish(false, fmt::format("RequestName gave {}", result));

        // Well below GDBus's own 25 s call timeout, so the store's clock is the
        // one that ends each call.
        LibsecretStore store(kSettingsSchema, std::chrono::milliseconds(300));
        const std::string problem = CheckAllCallsFail(store, &kDeadlineExceeded);
        g_test_dbus_stop(bus);
        Finish(problem.empty(), problem);
      },
      ::testing::ExitedWithCode(0), "PASS");
}

}  // namespace
}  // namespace moxel::secretstore
