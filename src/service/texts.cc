// User texts in German and English, the language rule, and the mapping of
// internal errors to what a person reads.
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "nextcloud/errors.h"
#include "service/service.h"

namespace service {
namespace {

// Built at compile time: nothing to construct before main and nothing to
// destroy while background tasks may still read them at process end.
constexpr auto kGerman = std::to_array<UserText>({
    {"server.invalid", "Bitte eine gültige https-Adresse des Nextcloud-Servers angeben."},
    {"credentials.missing", "Bitte Benutzername und App-Passwort angeben."},
    {"login.expired", "Die Anmeldung wurde nicht rechtzeitig im Browser bestätigt. Bitte erneut verbinden."},
    {"not.connected", "Nicht mit Nextcloud verbunden. Bitte zuerst in den Einstellungen verbinden."},
    {"room.defaultName", "Besprechung"},
    {"warn.description", "Die Beschreibung der Talk-Unterhaltung konnte nicht gesetzt werden."},
    {"warn.lobby", "Die Lobby der Talk-Unterhaltung konnte nicht aktiviert werden."},
    {"unauthorized", "Nextcloud hat die Anmeldung abgelehnt. Bitte in den Einstellungen neu verbinden."},
    {"no.talk", "Auf diesem Nextcloud-Server ist Talk nicht verfügbar."},
    {"password.rejected",
     "Nextcloud hat das Kennwort für die Unterhaltung abgelehnt; die Unterhaltung wurde nicht angelegt."},
    {"timeout", "Der Nextcloud-Server antwortet nicht rechtzeitig."},
    {"server.error", "Der Nextcloud-Server meldet einen Fehler"},
    {"network.error", "Der Nextcloud-Server ist nicht erreichbar"},
    {"password.required", "Dieser Nextcloud-Server verlangt ein Kennwort für öffentliche Unterhaltungen."},
    {"room.forbidden", "Ihr Nextcloud-Konto darf keine Unterhaltungen anlegen."},
    {"throttled",
     "Nextcloud bremst Anfragen von diesem Computer nach zu vielen Fehlversuchen. Bitte später erneut "
     "versuchen."},
    {"server.maintenance", "Der Nextcloud-Server ist gerade im Wartungsmodus. Bitte später erneut versuchen."},
    {"proxy.error", "Der Proxy-Server für die Verbindung zu Nextcloud ist nicht erreichbar oder lehnt sie ab"},
    {"proxy.auth", "Der Proxy-Server verlangt eine Anmeldung, die das Plug-in nicht vornehmen konnte"},
    {"certificate.untrusted", "Dieser Computer vertraut dem Zertifikat des Nextcloud-Servers nicht"},
    {"talk.forbidden", "Ihr Nextcloud-Konto darf Talk nicht verwenden. Bitte wenden Sie sich an Ihre Administration."},
    {"login.rejected",
     "Nextcloud hat diesen Benutzernamen und dieses Kennwort nicht angenommen. Wenn Ihr Konto die "
     "Zwei-Faktor-Authentifizierung oder eine zentrale Anmeldung (Single Sign-on) verwendet, bitte über den "
     "Browser oder mit einem App-Passwort verbinden."},
    {"server.notfound", "Unter dieser Adresse wurde kein Nextcloud-Server gefunden."},
});

constexpr auto kEnglish = std::to_array<UserText>({
    {"server.invalid", "Please enter a valid https address of the Nextcloud server."},
    {"credentials.missing", "Please enter the user name and an app password."},
    {"login.expired", "The login was not confirmed in the browser in time. Please connect again."},
    {"not.connected", "Not connected to Nextcloud. Please connect in the settings first."},
    {"room.defaultName", "Meeting"},
    {"warn.description", "The description of the Talk conversation could not be set."},
    {"warn.lobby", "The lobby of the Talk conversation could not be enabled."},
    {"unauthorized", "Nextcloud rejected the login. Please reconnect in the settings."},
    {"no.talk", "Talk is not available on this Nextcloud server."},
    {"password.rejected",
     "Nextcloud rejected the conversation password; the conversation was not created."},
    {"timeout", "The Nextcloud server does not answer in time."},
    {"server.error", "The Nextcloud server reports an error"},
    {"network.error", "The Nextcloud server cannot be reached"},
    {"password.required", "This Nextcloud server requires a password for public conversations."},
    {"room.forbidden", "Your Nextcloud account may not create conversations."},
    {"throttled",
     "Nextcloud is slowing down requests from this computer after too many failed attempts. Please try "
     "again later."},
    {"server.maintenance", "The Nextcloud server is in maintenance mode. Please try again later."},
    {"proxy.error", "The proxy server for the connection to Nextcloud cannot be reached or refuses it"},
    {"proxy.auth", "The proxy server requires a sign-in that the plug-in could not provide"},
    {"certificate.untrusted", "This computer does not trust the certificate of the Nextcloud server"},
    {"talk.forbidden", "Your Nextcloud account may not use Talk. Please ask your administrator."},
    {"login.rejected",
     "Nextcloud did not accept this user name and password. If your account uses two-factor authentication or "
     "single sign-on, connect through the browser or with an app password."},
    {"server.notfound", "No Nextcloud server was found at this address."},
});

constexpr std::array<TextTable, 2> translations = {{{"de", kGerman}, {"en", kEnglish}}};

const std::string_view* lookup(std::string_view language, std::string_view key) {
  for (const TextTable& table : translations) {
    if (table.language != language) continue;
    for (const UserText& t : table.texts) {
      if (t.key == key) return &t.text;
    }
  }
  return nullptr;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::span<const TextTable> textTables() { return translations; }

std::string Service::text(std::string_view key) {
  std::string lang;
  {
    std::lock_guard l(mu_);
    lang = lang_;
  }
  // Only "D"/"d" and "E"/"e" lower-case to "d" and "e", so comparing the
  // first two bytes in ASCII is the Unicode lower-case rule for this test.
  const bool german = lang.size() >= 2 && lowerASCII(lang[0]) == 'd' && lowerASCII(lang[1]) == 'e';
  if (const std::string_view* found = lookup(german ? "de" : "en", key)) return std::string(*found);
  if (const std::string_view* found = lookup("en", key)) return std::string(*found);
  return std::string();
}

base::Error Service::userError(const base::Error& err) {
  using nextcloud::NetworkError;
  using nextcloud::ServerError;
  if (base::findError<RequestError>(err) != nullptr) return err;
  if (base::isError(err, nextcloud::errUnauthorized)) return base::newError(text("unauthorized"));
  if (base::isError(err, nextcloud::errTalkForbidden) || nextcloud::isTalkForbidden(err)) {
    return base::newError(text("talk.forbidden"));
  }
  if (base::isError(err, nextcloud::errTalkNotAvailable)) return base::newError(text("no.talk"));
  if (base::isError(err, nextcloud::errPasswordRejected)) {
    std::string message = text("password.rejected");
    const ServerError* server = base::findError<ServerError>(err);
    if (server != nullptr && !server->Message.empty()) message += " (" + server->Message + ")";
    return base::newError(std::move(message));
  }
  if (base::isError(err, nextcloud::errPasswordRequired)) return base::newError(text("password.required"));
  // An upgrade is running; the answer is a 503 like any overloaded server's,
  // but the user can do nothing but wait.
  if (base::isError(err, nextcloud::errMaintenance)) return base::newError(text("server.maintenance"));
  if (const ServerError* server = base::findError<ServerError>(err)) {
    // The administrator limits who may create conversations.
    if (server->Status == 403 && server->Reason == "permissions") return base::newError(text("room.forbidden"));
    // The server's brute-force protection slows this address down.
    if (server->Status == 429) return base::newError(text("throttled"));
  }
  // Settings that only the user or an administrator can put right; the
  // detail is the network error's, as for "network.error".
  for (const auto& [cause, key] : {std::pair{nextcloud::errProxyFailed, "proxy.error"},
                                   std::pair{nextcloud::errProxyAuthRequired, "proxy.auth"},
                                   std::pair{nextcloud::errUntrustedCertificate, "certificate.untrusted"}}) {
    if (base::isError(err, cause)) return base::newError(base::sprintf("%s (%v)", text(key), err));
  }
  // The server sent the plug-in somewhere it does not follow; the address
  // and the reason are the detail.
  if (const auto* refused = base::findError<nextcloud::RefusedAddressError>(err)) {
    return base::newError(base::sprintf("%s (%v)", text("server.error"), refused->text()));
  }
  const NetworkError* network = base::findError<NetworkError>(err);
  if (base::isError(err, base::errDeadlineExceeded) || (network != nullptr && network->Timeout)) {
    return base::newError(text("timeout"));
  }
  if (const ServerError* server = base::findError<ServerError>(err)) {
    return base::newError(base::sprintf("%s (%v)", text("server.error"), server->text()));
  }
  if (network != nullptr) return base::newError(base::sprintf("%s (%v)", text("network.error"), err));
  return err;
}

bool isTemporary(const base::Error& err) {
  // No answer came, but for a cause that stays until someone changes a
  // setting: a browser login would poll in vain.
  if (base::isError(err, nextcloud::errProxyFailed) || base::isError(err, nextcloud::errProxyAuthRequired) ||
      base::isError(err, nextcloud::errUntrustedCertificate) ||
      base::findError<nextcloud::RefusedAddressError>(err) != nullptr) {
    return false;
  }
  // The time-limit error counts as a network error that timed out.
  if (base::findError<nextcloud::NetworkError>(err) != nullptr || base::isError(err, base::errDeadlineExceeded)) {
    return true;
  }
  const nextcloud::ServerError* server = base::findError<nextcloud::ServerError>(err);
  return server != nullptr && server->Status >= 500;
}

}  // namespace service
