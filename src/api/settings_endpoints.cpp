/*
 * Builds the HTTP handlers that read and write settings, report readiness, and list and edit the
 * sources. Each handler is a lambda holding its own share of one common state, so it can outlive
 * the object that made it. A settings write passes the rule lookup, the value check and the folder
 * or mask check, then goes to the database, and only after that reaches the running configuration
 * or the key store. A refusal or a failed store returns early, before either of those changes.
 */
#include "api/settings_endpoints.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "api/reply.h"
#include "api/settings_policy.h"
#include "aria2/engine.h"
#include "base/json.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "config/config.h"
#include "config/service_keys.h"
#include "db/db.h"
#include "sources/consoles.h"

namespace moxel::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootNotWritable = texts::kPastaSemGravar;

// The process-wide key a setting feeds, or "" for none.
std::string_view ServiceKeyOf(std::string_view key) {
  // Other secrets, such as romm_pass, fall through to the empty result and are only stored.
  if (key == "github_token") return config::kGithubToken;
  if (key == "thegamesdb_api_key") return config::kTheGamesDbApiKey;
  if (key == "google_drive_api_key") return config::kGoogleDriveApiKey;
  return {};
}

}  // namespace

// With HOME unset the result is the relative path "VevedEruvu", which depends on the working
// directory.
fs::path LibraryRoot(const config::Config& cfg) {
  const std::string root = cfg.Root();
  if (!root.empty()) return root;
  const char* home = std::getenv("HOME");
  return fs::path(home == nullptr ? "" : home) / "VevedEruvu";
}

// The handlers object is held by reference and must outlive every handler built here; the context
// is a member of its own.
struct SettingsEndpoints::State {
  const Handlers& h;
  Context app_ctx;
};

SettingsEndpoints::SettingsEndpoints(const Handlers& handlers, const Context& app_ctx)
    : state_(std::make_shared<State>(State{.h = handlers, .app_ctx = app_ctx})) {}

Handler SettingsEndpoints::GetSettings() const {
  return [s = state_](Request&, ResponseWriter& w) {
    auto settings = s->h.db.ListSettings();
    if (!settings) return WriteError(w, 500, settings.error().Text());
    Json reply = Json::object();
    for (const auto& [key, value] : *settings) {
      // An empty secret is sent as "", so the form can tell a key that was never filled in from a
      // hidden one.
      reply[key] = IsMaskedSetting(key) && !value.empty() ? std::string(kSettingMask) : value;
    }
    WriteJSON(w, 200, reply);
  };
}

Handler SettingsEndpoints::PutSettings() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto body = r.Body();
    if (!body) return WriteError(w, 400, "invalid JSON");
    auto doc = ParseJson(*body);
    if (!doc || !doc->is_object()) return WriteError(w, 400, "invalid JSON");
    auto key = GetStringOr(*doc, "key", "");
    auto value = GetStringOr(*doc, "value", "");
    if (!key || !value) return WriteError(w, 400, "invalid JSON");
    if (key->empty()) return WriteError(w, 400, "key is required");
    const SettingRule* rule = SettingRuleFor(*key);
    if (rule == nullptr) return WriteError(w, 400, "unknown setting key: " + *key);
    if (!SettingValueOK(*rule, *value))
      return WriteError(w, 400, fmt::format(texts::kValorInvalidoPara, *key));

    std::string stored = *value;
    if (*rule == SettingRule::kCloudDriveRoot) {
      // The trimmed path is tested first and cleaned after: "  /srv/lib/./ " is checked as
      // "/srv/lib/./" and stored as "/srv/lib".
      const std::string trimmed(TrimAscii(*value));
      if (!trimmed.starts_with('/') || !config::DirWritable(trimmed)) {
        return WriteError(w, 400, kRootNotWritable);
      }
      stored = CleanPath(trimmed);
    }
    if (IsMaskedSetting(*key)) {
      auto current = s->h.db.GetSetting(*key);
      const std::string now = current && current->found ? current->value : "";
      // The form sent back what it was shown: the secret stays as it is.
      if (!now.empty() && IsMaskOf(stored, now)) {
        // Returning here skips both the store and the key store below; going on would replace the
        // real secret with its mask.
        return WriteJSON(w, 200, Json{{"ok", true}});
      }
    }
    if (auto st = s->h.db.SetSetting(*key, stored); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    // Applied only once stored, so memory and database never disagree.
    if (*rule == SettingRule::kCloudDriveRoot) s->h.cfg.SetRoot(stored);
    // The switch takes effect at the next finished download; "" leaves the running value.
    if (*key == "fetch_boxart" && !stored.empty()) s->h.cfg.SetFetchBoxart(stored == "1");
    // An emptied key is passed on too, as "", so the key store hears of a cleared setting as well
    // as a new one.
    if (const std::string_view name = ServiceKeyOf(*key); !name.empty()) {
      config::SetServiceKey(name, stored);
    }
    WriteJSON(w, 200, Json{{"ok", true}});
  };
}

Handler SettingsEndpoints::Readyz() const {
  return [s = state_](Request&, ResponseWriter& w) {
    const Context ctx = Context::WithCancel(s->app_ctx);
    // Each check starts as "ok" and is overwritten on failure, so one failing part does not hide
    // the state of the others.
    Json checks = {{"database", "ok"}, {"aria2", "ok"}, {"library", "ok"}};
    if (auto st = s->h.db.Ping(ctx); !st) checks["database"] = st.error().Text();
    if (auto st = s->h.engine.Ping(ctx); !st) checks["aria2"] = st.error().Text();
    const fs::path root = LibraryRoot(s->h.cfg);
    std::error_code ec;
    // The error_code overload does not throw on a filesystem error; a path that cannot be examined
    // simply counts as no directory.
    if (!fs::is_directory(root, ec)) {
      checks["library"] = "library root unavailable: " + root.string();
    }
    ctx.Cancel();
    const bool ready =
        checks["database"] == "ok" && checks["aria2"] == "ok" && checks["library"] == "ok";
    WriteJSON(w, ready ? 200 : 503, Json{{"ready", ready}, {"checks", checks}});
  };
}

Handler SettingsEndpoints::ListSources() const {
  return [s = state_](Request&, ResponseWriter& w) {
    auto rows = s->h.db.ListSourcesConfig();
    if (!rows) return WriteError(w, 500, rows.error().Text());
    const bool off = sources::CatalogSourcesOff();
    Json reply = Json::array();
    // The row is a copy, so switching it off below alters the reply and nothing that is stored.
    for (db::SourceConfig row : *rows) {
      if (off) {
        row.Enabled = false;
        row.Notes = std::string(texts::kDesligadaNestaInstalacao);
      }
      reply.push_back(row);
    }
    WriteJSON(w, 200, reply);
  };
}

Handler SettingsEndpoints::UpdateSource() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    const std::string name = r.PathValue("name");
    if (name.empty()) return WriteError(w, 400, "name required");
    // The lookup comes before the body is read, so an unknown name gets 404 even when its JSON is
    // bad.
    auto row = s->h.db.GetSourceConfig(name);
    if (!row) return WriteError(w, 404, "source not found: " + name);
    auto body = r.Body();
    if (!body) return WriteError(w, 400, "invalid JSON: " + body.error().Text());
    auto doc = ParseJson(*body);
    if (!doc) return WriteError(w, 400, "invalid JSON: " + doc.error().Text());
    if (!doc->is_object()) return WriteError(w, 400, "invalid JSON: not an object");
    // Fields are applied to the row in memory, and a bad one returns before the upsert, so an
    // update is stored whole or not at all. Null counts as not sent.
    if (const Json* enabled = Field(*doc, "enabled"); enabled != nullptr && !enabled->is_null()) {
      if (!enabled->is_boolean())
        return WriteError(w, 400, "invalid JSON: \"enabled\" is not a flag");
      row->Enabled = enabled->get<bool>();
    }
    if (const Json* priority = Field(*doc, "priority");
        priority != nullptr && !priority->is_null()) {
      // A fraction or a quoted number is refused, not converted: 2 passes, 2.5 and "2" do not.
      if (!priority->is_number_integer()) {
        return WriteError(w, 400, "invalid JSON: \"priority\" is not an integer");
      }
      row->Priority = priority->get<int64_t>();
    }
    auto notes = GetStringOr(*doc, "notes", "");
    if (!notes) return WriteError(w, 400, "invalid JSON: " + notes.error().Text());
    if (!notes->empty()) row->Notes = *notes;
    if (auto st = s->h.db.UpsertSourceConfig(*row); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    // The reply shows the row as it was just written, without reading it back from the database.
    Json source = *row;
    WriteJSON(w, 200, Json{{"ok", true}, {"source", source}});
  };
}

}  // namespace moxel::api
