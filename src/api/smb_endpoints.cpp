#include "api/smb_endpoints.h"

#include <chrono>
#include <string>

#include "api/link_tester.h"
#include "api/reply.h"
#include "api/request_context.h"
#include "api/smb_message.h"
#include "base/json.h"
#include "base/text.h"
#include "base/user_texts.h"
#include "db/db.h"
#include "queue/manager.h"
#include "queue/share_delivery.h"
#include "smbfs/smbfs.h"

namespace moxel::api {

namespace {

constexpr auto kShareLimit = std::chrono::seconds(60);
constexpr std::string_view kWrongLogin = texts::kLoginNaoConfere;

// The texts of a share login or destination body; nothing when the body is not a JSON object.
struct ShareBody {
  std::string url, user, pass, domain;
  bool manter = false;
};

std::optional<ShareBody> DecodeShareBody(const Request& r) {
  auto body = r.Body();
  if (!body) return std::nullopt;
  auto doc = ParseJson(*body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto url = GetStringOr(*doc, "url", "");
  auto user = GetStringOr(*doc, "user", "");
  auto pass = GetStringOr(*doc, "pass", "");
  auto domain = GetStringOr(*doc, "domain", "");
  auto manter = GetBoolOr(*doc, "manter", false);
  if (!url || !user || !pass || !domain || !manter) return std::nullopt;
  return ShareBody{.url = std::move(*url),
                   .user = std::move(*user),
                   .pass = std::move(*pass),
                   .domain = std::move(*domain),
                   .manter = *manter};
}

// What a destination reply adds to the stored state.
struct Outcome {
  bool ok = true;
  std::string mensagem = {};
  bool precisa_login = false;
  std::vector<PastaItem> opcoes = {};
};

}  // namespace

struct SmbEndpoints::State {
  const Handlers& h;
  Context app_ctx;
  std::shared_ptr<smbfs::Layer> smb;

  // The state after the request, in the declared key order.
  OrderedJson Reply(const Outcome& outcome) const {
    OrderedJson out = OrderedJson::object();
    out["url"] = h.mgr.Share().SMBDestino();
    auto manter = h.db.GetSetting("smb_destino_manter");
    out["manter"] = manter && manter->found && manter->value == "1";
    int64_t pendentes = 0, enviando = 0, erros = 0, feitos = 0;
    std::string ultimo;
    if (auto resumo = h.db.SMBResumo()) {
      auto count = [&](const char* status) {
        auto it = resumo->Counts.find(status);
        return it == resumo->Counts.end() ? int64_t{0} : it->second;
      };
      pendentes = count("pendente") + count("aguardando");
      enviando = count("enviando");
      erros = count("erro");
      feitos = count("feito");
      ultimo = resumo->UltimoErro;
    }
    out["pendentes"] = pendentes;
    out["enviando"] = enviando;
    out["erros"] = erros;
    out["feitos"] = feitos;
    if (erros > 0 && !ultimo.empty()) out["ultimo_erro"] = ultimo;
    out["ok"] = outcome.ok;
    if (!outcome.mensagem.empty()) out["mensagem"] = outcome.mensagem;
    if (outcome.precisa_login) out["precisa_login"] = true;
    if (!outcome.opcoes.empty()) out["opcoes"] = OpcoesJson(outcome.opcoes);
    return out;
  }
};

SmbEndpoints::SmbEndpoints(const Handlers& handlers, const Context& app_ctx)
    : state_(std::make_shared<State>(
          State{.h = handlers,
                .app_ctx = app_ctx,
                .smb = handlers.smb ? handlers.smb : smbfs::AbsentLayer()})) {}

Handler SmbEndpoints::SMBLogin() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto body = DecodeShareBody(r);
    if (!body) return WriteError(w, 400, texts::kCorpoInvalido);
    auto target = smbfs::Parse(body->url);
    if (!target) return WriteError(w, 400, target.error().Text());
    if (auto saved = s->smb->SaveCredential(target->Host, std::string(TrimAscii(body->user)),
                                            body->pass, std::string(TrimAscii(body->domain)));
        !saved) {
      return WriteError(w, 500, saved.error().Text());
    }
    const RequestContext req(s->app_ctx);
    const Context ctx = Context::WithTimeout(req.Get(), kShareLimit);
    TesteFonte teste = TestarSMB(ctx, body->url, *s->smb);
    ctx.Cancel();
    if (teste.tipo == "precisa_login") teste.mensagem = std::string(kWrongLogin);
    WriteJSON(w, 200, TesteJson(teste));
  };
}

Handler SmbEndpoints::GetSMBDestino() const {
  return [s = state_](Request&, ResponseWriter& w) { WriteJSON(w, 200, s->Reply({})); };
}

Handler SmbEndpoints::PutSMBDestino() const {
  return [s = state_](Request& r, ResponseWriter& w) {
    auto body = DecodeShareBody(r);
    if (!body) return WriteError(w, 400, texts::kCorpoInvalido);
    // Kept even when the address below is refused.
    if (auto st = s->h.db.SetSetting("smb_destino_manter", body->manter ? "1" : "0"); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    const std::string url(TrimAscii(body->url));
    if (url.empty()) {
      if (auto st = s->h.db.SetSetting("smb_destino", ""); !st) {
        return WriteError(w, 500, st.error().Text());
      }
      return WriteJSON(w, 200, s->Reply({}));
    }
    if (!smbfs::LooksSMB(url)) {
      return WriteError(w, 400, texts::kUseEnderecoCompartilhada);
    }
    auto target = smbfs::Parse(url);
    if (!target) return WriteError(w, 400, target.error().Text());
    const std::string user(TrimAscii(body->user));
    if (!user.empty()) {
      if (auto saved = s->smb->SaveCredential(target->Host, user, body->pass,
                                              std::string(TrimAscii(body->domain)));
          !saved) {
        return WriteError(w, 500, saved.error().Text());
      }
    }
    auto address = s->smb->Normalize(url);
    if (!address) return WriteError(w, 400, address.error().Text());
    const RequestContext req(s->app_ctx);
    const Context ctx = Context::WithTimeout(req.Get(), kShareLimit);

    if (target->Share.empty()) {
      const TesteFonte teste = TestarSMB(ctx, *address, *s->smb);
      ctx.Cancel();
      return WriteJSON(w, 200,
                       s->Reply({.ok = false,
                                 .mensagem = teste.mensagem,
                                 .precisa_login = teste.tipo == "precisa_login",
                                 .opcoes = teste.opcoes}));
    }
    auto written = s->smb->TestWrite(ctx, *address);
    ctx.Cancel();
    if (!written) {
      const Error& err = written.error();
      if (IsKind(err, smbfs::kAuthRequired)) {
        return WriteJSON(
            w, 200,
            s->Reply({.ok = false,
                      .mensagem = user.empty() ? SmbMensagem(err) : std::string(kWrongLogin),
                      .precisa_login = true}));
      }
      if (IsKind(err, smbfs::kWriteRefused)) {
        return WriteJSON(
            w, 200, s->Reply({.ok = false, .mensagem = std::string(texts::kPastaNaoDeixaGravar)}));
      }
      return WriteJSON(w, 200, s->Reply({.ok = false, .mensagem = SmbMensagem(err)}));
    }
    if (auto st = s->h.db.SetSetting("smb_destino", *address); !st) {
      return WriteError(w, 500, st.error().Text());
    }
    s->h.mgr.Share().ReenviarSMB();
    WriteJSON(w, 200, s->Reply({.ok = true, .mensagem = std::string(texts::kCompartilhadaPronta)}));
  };
}

Handler SmbEndpoints::ReenviarSMBDestino() const {
  return [s = state_](Request&, ResponseWriter& w) {
    if (s->h.mgr.Share().SMBDestino().empty()) {
      return WriteError(w, 400, "nenhuma pasta compartilhada de destino");
    }
    const int started = s->h.mgr.Share().ReenviarSMB();
    WriteJSON(w, 200, Json{{"reenviando", started}});
  };
}

}  // namespace moxel::api
