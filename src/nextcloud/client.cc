// The Nextcloud client's exchange and OCS call, on the transport.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "net/transport.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"

namespace nextcloud {

namespace {

constexpr std::size_t kMaxMessageRunes = 300;
constexpr std::string_view kNoOCSJSON = "unexpected response (no OCS JSON)";
// Nextcloud sends "1" while it is in maintenance mode.
constexpr std::string_view kMaintenanceHeader = "x-nextcloud-maintenance-mode";

// ---- OCS answers ------------------------------------------------------------

struct OCSMeta {
  std::string Status;
  std::int64_t StatusCode = 0;
  std::string Message;
};

struct OCSEnvelope {
  OCSMeta Meta;
  std::optional<base::json::Value> Data;  // nullopt: no "data" member
};

// Reads each field on its own, so a member of the wrong type doesn't keep the
// others from being read; the first failure is the result.
base::Error readEach(const base::json::Value& v, std::string_view what, std::initializer_list<base::json::Field> fields) {
  base::Error first;
  for (const base::json::Field& f : fields) {
    base::Error err = base::json::readObject(v, what, {f});
    if (err && !first) first = err;
  }
  return first;
}

base::Error decodeEnvelope(std::string_view body, OCSEnvelope& env) {
  base::Result<base::json::Value> doc = base::json::parse(body);
  if (!doc.ok()) return doc.error();
  return readEach(
      *doc, "ocsEnvelope",
      {base::json::Field{
          "ocs", [&env](const base::json::Value& ocs) {
            return readEach(ocs, "ocs",
                            {base::json::Field{"meta",
                                               [&env](const base::json::Value& meta) {
                                                 return readEach(meta, "ocsMeta",
                                                                 {base::json::field("status", env.Meta.Status),
                                                                  base::json::field("statuscode", env.Meta.StatusCode),
                                                                  base::json::field("message", env.Meta.Message)});
                                               }},
                             base::json::field("data", env.Data)});
          }}});
}

// The "error" member of "data" as sent, or "" (many failure answers carry
// an array there, which gives nothing).
std::string ocsReason(const OCSEnvelope& env) {
  std::string dataError;
  if (env.Data) (void)base::json::readObject(*env.Data, "ocsData", {base::json::field("error", dataError)});
  return dataError;
}

// The server's explanation in an envelope: "message" or "error" of "data",
// else "message" of "meta"; the first that isn't blank, cut to 300
// characters. It goes into texts that a person reads, so a server's line
// breaks, terminal escapes and reordering controls are taken out first.
std::string ocsMessage(const OCSEnvelope& env) {
  std::string dataMessage;
  const std::string dataError = ocsReason(env);
  if (env.Data) (void)base::json::readObject(*env.Data, "ocsData", {base::json::field("message", dataMessage)});
  for (const std::string* candidate : {&std::as_const(dataMessage), &std::as_const(dataError), &env.Meta.Message}) {
    const std::string clean = base::withoutControls(*candidate);
    const std::string_view trimmed = base::trimSpace(clean);
    if (!trimmed.empty()) return base::truncateRunes(trimmed, kMaxMessageRunes);
  }
  return std::string();
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<net::Transport> transport;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  std::shared_ptr<net::Transport> transport = options.Transport;
  if (!transport) {
    transport = net::curlTransport(
        {options.UserAgent, options.Timeout, options.ExtraCAFile, options.Proxies, options.Log});
  }
  impl_->options = std::move(options);
  impl_->transport = std::move(transport);
}

Client::~Client() = default;

const std::string& Client::UserAgent() const { return impl_->options.UserAgent; }

base::Result<Response> Client::exchange(const base::Context& ctx, std::string_view method, const std::string& url,
                                        const store::Credentials* creds, const std::optional<std::string>& body,
                                        std::string_view contentType) const {
  net::Request request{std::string(method), url, {"Accept: application/json", "OCS-APIRequest: true"}, body,
                      std::string(contentType), std::nullopt};
  if (creds != nullptr) request.Auth = net::BasicAuth{creds->LoginName, creds->AppPassword};
  base::Result<net::Response> resp = impl_->transport->exchange(ctx, request);
  if (!resp.ok()) return resp.error();
  const std::optional<std::string_view> maintenance = resp->header(kMaintenanceHeader);
  return Response{resp->Status, std::move(resp->Body), resp->Status == 503 && maintenance && *maintenance != "0"};
}

base::Error answerError(const Response& resp, std::string message, std::string reason) {
  base::Error err = newServerError(resp.Status, std::move(message), std::move(reason));
  if (resp.Maintenance) return base::errorf("%w: %w", errMaintenance, err);
  return err;
}

base::Error Client::ocs(const base::Context& ctx, const store::Credentials& creds, std::string_view method,
                        std::string_view path, const std::optional<std::string>& jsonBody,
                        const DataReader& readData) const {
  return ocsAt(ctx, creds.Server, &creds, method, path, jsonBody, readData);
}

base::Error Client::ocsAt(const base::Context& ctx, const std::string& server, const store::Credentials* creds,
                          std::string_view method, std::string_view path, const std::optional<std::string>& jsonBody,
                          const DataReader& readData) const {
  const std::string url = server + std::string(path);
  base::Result<Response> resp =
      exchange(ctx, method, url, creds, jsonBody, jsonBody ? std::string_view("application/json") : "");
  if (!resp.ok()) return resp.error();

  OCSEnvelope env;
  const base::Error decodeErr = decodeEnvelope(resp->Body, env);
  if (resp->Status == 401) return errUnauthorized;
  if (resp->Status < 200 || resp->Status > 299) return answerError(*resp, ocsMessage(env), ocsReason(env));
  if (decodeErr) return newServerError(resp->Status, std::string(kNoOCSJSON));
  if (readData) {
    if (!env.Data) return base::errorf("decode %s: %w", path, base::newError("unexpected end of JSON input"));
    // A null "data" leaves the caller's record as it was.
    if (!env.Data->is_null()) {
      if (base::Error err = readData(*env.Data)) return base::errorf("decode %s: %w", path, err);
    }
  }
  return base::Error();
}

}  // namespace nextcloud
