// The browser login (Login Flow v2), the trade of a login password for an
// app password, the account check and the server's capabilities. The two
// login requests carry no credentials and don't answer in the OCS envelope,
// so they go through exchange directly; the rest goes through ocs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "net/url.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"

namespace nextcloud {

namespace {

constexpr std::string_view kLoginStartPath = "/index.php/login/v2";
constexpr std::string_view kUserPath = "/ocs/v2.php/cloud/user?format=json";
constexpr std::string_view kCapabilitiesPath = "/ocs/v2.php/cloud/capabilities?format=json";
constexpr std::string_view kGetAppPasswordPath = "/ocs/v2.php/core/getapppassword";
constexpr std::string_view kStatusPath = "/status.php";
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

struct StartAnswer {
  std::string PollToken;
  std::string PollEndpoint;
  std::string Login;
};

base::Error readStartAnswer(const base::json::Value& v, StartAnswer& a) {
  return base::json::readObject(
      v, "loginFlowStart",
      {base::json::Field{"poll",
                         [&a](const base::json::Value& poll) {
                           return base::json::readObject(poll, "poll",
                                                         {base::json::field("token", a.PollToken),
                                                          base::json::field("endpoint", a.PollEndpoint)});
                         }},
       base::json::field("login", a.Login)});
}

struct LoginResult {
  std::string Server;
  std::string LoginName;
  std::string AppPassword;
};

base::Error readLoginResult(const base::json::Value& v, LoginResult& r) {
  return base::json::readObject(v, "loginFlowResult",
                                {base::json::field("server", r.Server), base::json::field("loginName", r.LoginName),
                                 base::json::field("appPassword", r.AppPassword)});
}

struct UserAnswer {
  std::string ID;
  std::string DisplayName;
  // Nextcloud 22 to 26 name the member "display-name"; the name rules match
  // "displayName" to "displayname" by themselves, but not the hyphenated form.
  // Only a text there counts; anything else is ignored, not a failure.
  std::optional<base::json::Value> HyphenDisplayName;
};

base::Error readUserAnswer(const base::json::Value& v, UserAnswer& u) {
  return base::json::readObject(v, "user",
                                {base::json::field("id", u.ID), base::json::field("displayname", u.DisplayName),
                                 base::json::field("display-name", u.HyphenDisplayName)});
}

// The member name of an object, exactly so named; nullptr when v is no
// object or lacks it. The capabilities are the server's own names, and
// values of another shape than expected count as absent.
const base::json::Value* member(const base::json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

bool isTrue(const base::json::Value* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

void readTalk(const base::json::Value& spreed, Capabilities& caps) {
  if (const base::json::Value* features = member(spreed, "features"); features != nullptr && features->is_array()) {
    for (const base::json::Value& f : *features) {
      if (!f.is_string()) continue;
      const std::string& name = f.get_ref<const std::string&>();
      if (name == "conversation-creation-password") caps.PasswordOnCreate = true;
      if (name == "conversation-creation-all") caps.CreateWithAll = true;
    }
  }
  const base::json::Value* config = member(spreed, "config");
  const base::json::Value* conversations = config == nullptr ? nullptr : member(*config, "conversations");
  const base::json::Value* length = conversations == nullptr ? nullptr : member(*conversations, "description-length");
  // Only a positive whole number is a limit.
  std::int64_t limit = 0;
  if (length != nullptr && length->is_number_integer() && !base::json::readJson(*length, limit, "") && limit > 0) {
    caps.DescriptionLength = limit;
  }
}

// A missing or null "capabilities" lists nothing; of "spreed" only the name
// decides whether Talk is there, whatever its value.
base::Error readCapabilities(const base::json::Value& v, Capabilities& caps) {
  return base::json::readObject(
      v, "capabilities",
      {base::json::Field{"capabilities", [&caps](const base::json::Value& all) -> base::Error {
                           if (all.is_null()) return base::Error();
                           if (!all.is_object()) {
                             return base::newError("json: cannot unmarshal " + base::json::typeName(all) +
                                                   " into field capabilities of type object");
                           }
                           if (const base::json::Value* core = member(all, "core")) {
                             caps.PrettyURLs = isTrue(member(*core, "mod-rewrite-working"));
                           }
                           if (const base::json::Value* spreed = member(all, "spreed")) {
                             caps.Talk = true;
                             readTalk(*spreed, caps);
                           }
                           return base::Error();
                         }}});
}

struct AppPasswordAnswer {
  std::string AppPassword;
};

base::Error readAppPasswordAnswer(const base::json::Value& v, AppPasswordAnswer& a) {
  return base::json::readObject(v, "appPassword", {base::json::field("apppassword", a.AppPassword)});
}

// The origin of a URL, or an error when it has none.
base::Result<net::Origin> originOf(std::string_view url) {
  base::Result<net::URL> u = net::URL::parse(url);
  if (!u.ok()) return u.error();
  std::optional<net::Origin> origin = u->origin();
  if (!origin) return base::errorf("invalid address %q", url);
  return *origin;
}

// An address that the server at server named (what says which: "login
// page", ...) is used only where the server may send the plug-in: see
// net::leadRefusal. Errors: RefusedAddressError, or the parser's.
base::Error checkNamedAddress(std::string_view server, std::string_view what, const std::string& address) {
  base::Result<net::Origin> from = originOf(server);
  if (!from.ok()) return from.error();
  base::Result<net::Origin> to = originOf(address);
  if (!to.ok()) return to.error();
  const std::string why = net::leadRefusal(*from, *to);
  if (!why.empty()) return newRefusedAddress(std::string(what), address, why);
  return base::Error();
}

}  // namespace

base::Result<LoginFlow> Client::StartLogin(const base::Context& ctx, std::string_view server) const {
  const std::string url = std::string(server) + std::string(kLoginStartPath);
  base::Result<Response> resp = exchange(ctx, "POST", url, nullptr, std::nullopt, "");
  if (!resp.ok()) return resp.error();
  if (resp->Status != 200) return answerError(*resp, "login flow not available");

  StartAnswer answer;
  base::Result<base::json::Value> doc = base::json::parse(resp->Body);
  if (!doc.ok() || readStartAnswer(*doc, answer) || answer.PollToken.empty() || answer.PollEndpoint.empty() ||
      answer.Login.empty()) {
    return newServerError(resp->Status, "unexpected login flow response");
  }

  // The normalised forms only test the addresses; the flow keeps them as
  // sent. The browser goes to the login page and the poll token to the
  // endpoint, so both stay where the user agreed to go.
  for (const auto& [what, address] : {std::pair{"login page", &answer.Login},
                                      std::pair{"poll endpoint", &answer.PollEndpoint}}) {
    base::Result<std::string> normalized = NormalizeServer(*address);
    if (!normalized.ok()) return base::errorf("login flow: %w", normalized.error());
    if (base::Error err = checkNamedAddress(server, what, *address)) return base::errorf("login flow: %w", err);
  }
  return LoginFlow{answer.Login, answer.PollEndpoint, answer.PollToken, std::string(server)};
}

base::Result<store::Credentials> Client::PollLogin(const base::Context& ctx, const LoginFlow& flow) const {
  const std::string body = "token=" + net::formEncode(flow.PollToken);
  base::Result<Response> resp = exchange(ctx, "POST", flow.PollEndpoint, nullptr, body, kFormContentType);
  if (!resp.ok()) return resp.error();
  if (resp->Status == 404) return errLoginPending;
  if (resp->Status != 200) return answerError(*resp, "login flow poll failed");

  LoginResult result;
  base::Result<base::json::Value> doc = base::json::parse(resp->Body);
  if (!doc.ok() || readLoginResult(*doc, result) || result.LoginName.empty() || result.AppPassword.empty()) {
    return newServerError(200, "unexpected login flow result");
  }
  base::Result<std::string> server = NormalizeServer(result.Server);
  if (!server.ok()) return base::errorf("login flow: %w", server.error());
  // The new app password goes to this server from now on.
  const std::string& chosen = flow.Server.empty() ? flow.PollEndpoint : flow.Server;
  if (base::Error err = checkNamedAddress(chosen, "server", *server)) return base::errorf("login flow: %w", err);

  store::Credentials creds;
  creds.Server = std::move(*server);
  creds.LoginName = std::move(result.LoginName);      // kept as sent, blanks included
  creds.AppPassword = std::move(result.AppPassword);  // likewise
  creds.FromLoginFlow = true;
  return creds;
}

base::Result<std::string> Client::GetAppPassword(const base::Context& ctx, const store::Credentials& creds) const {
  AppPasswordAnswer answer;
  if (base::Error err = ocs(ctx, creds, "GET", kGetAppPasswordPath, std::nullopt,
                            [&answer](const base::json::Value& data) { return readAppPasswordAnswer(data, answer); })) {
    return err;
  }
  if (answer.AppPassword.empty()) return newServerError(200, "no app password in response");
  return answer.AppPassword;
}

base::Result<Capabilities> Client::GetCapabilities(const base::Context& ctx, const store::Credentials& creds) const {
  Capabilities caps;
  if (base::Error err = ocs(ctx, creds, "GET", kCapabilitiesPath, std::nullopt,
                            [&caps](const base::json::Value& data) { return readCapabilities(data, caps); })) {
    return err;
  }
  return caps;
}

base::Result<Capabilities> Client::GetPublicCapabilities(const base::Context& ctx, const std::string& server) const {
  Capabilities caps;
  if (base::Error err = ocsAt(ctx, server, nullptr, "GET", kCapabilitiesPath, std::nullopt,
                              [&caps](const base::json::Value& data) { return readCapabilities(data, caps); })) {
    return err;
  }
  return caps;
}

base::Result<bool> Client::IsNextcloud(const base::Context& ctx, const std::string& root) const {
  base::Result<Response> resp = exchange(ctx, "GET", root + std::string(kStatusPath), nullptr, std::nullopt, "");
  if (!resp.ok()) return resp.error();
  if (resp->Status != 200) return false;
  base::Result<base::json::Value> doc = base::json::parse(resp->Body);
  if (!doc.ok()) return false;
  return isTrue(member(*doc, "installed"));
}

base::Error Client::Verify(const base::Context& ctx, store::Credentials& creds, Capabilities* caps) const {
  UserAnswer user;
  if (base::Error err = ocs(ctx, creds, "GET", kUserPath, std::nullopt,
                            [&user](const base::json::Value& data) { return readUserAnswer(data, user); })) {
    return err;
  }
  base::Result<Capabilities> found = GetCapabilities(ctx, creds);
  if (!found.ok()) return found.error();
  if (!found->Talk) {
    // An administrator may limit Talk to groups: the account's capabilities
    // then lack it, while those the server shows anyone have it.
    base::Result<Capabilities> shown = GetPublicCapabilities(ctx, creds.Server);
    if (shown.ok() && shown->Talk) return errTalkForbidden;
    return errTalkNotAvailable;
  }
  if (caps != nullptr) *caps = *found;

  creds.UserID = std::move(user.ID);
  if (user.DisplayName.empty() && user.HyphenDisplayName && user.HyphenDisplayName->is_string()) {
    user.DisplayName = user.HyphenDisplayName->get<std::string>();
  }
  creds.DisplayName = std::move(user.DisplayName);
  return base::Error();
}

}  // namespace nextcloud
