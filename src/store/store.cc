#include "store/store.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "store/file.h"
#include "store/protect.h"

namespace store {
namespace {

constexpr std::string_view kFileName = "credentials.json";
// Name clashes of the random part are all but impossible; the bound only
// keeps a broken random source from looping for ever.
constexpr int kTempAttempts = 100;

// The file's form of the record: the app password in either member.
struct FileRecord {
  std::string server;
  std::string loginName;
  std::string appPasswordProtected;
  std::string appPassword;
  bool fromLoginFlow = false;
  std::string userId;
  std::string displayName;
};

base::Error readJson(const base::json::Value& v, FileRecord& r, std::string_view) {
  using base::json::field;
  return base::json::readObject(v, "Credentials",
                                {field("server", r.server), field("loginName", r.loginName),
                                 field("appPasswordProtected", r.appPasswordProtected),
                                 field("appPassword", r.appPassword), field("fromLoginFlow", r.fromLoginFlow),
                                 field("userId", r.userId), field("displayName", r.displayName)});
}

// The file's layout: one member per line, two blanks in, no line end after
// the closing brace.
std::string encodeFile(const Credentials& creds, const std::string& appPasswordProtected) {
  std::string out = "{";
  const auto member = [&out](std::string_view name, std::string_view json) {
    if (out.size() > 1) out += ",";
    out += "\n  ";
    base::json::appendQuoted(out, name);
    out += ": ";
    out += json;
  };
  member("server", base::json::quoted(creds.Server));
  member("loginName", base::json::quoted(creds.LoginName));
  member("appPasswordProtected", base::json::quoted(appPasswordProtected));
  if (creds.FromLoginFlow) member("fromLoginFlow", "true");
  if (!creds.UserID.empty()) member("userId", base::json::quoted(creds.UserID));
  if (!creds.DisplayName.empty()) member("displayName", base::json::quoted(creds.DisplayName));
  out += "\n}";
  return out;
}

std::string randomPart() {
  std::string part(16, '0');
  try {
    // A fresh device per call: no state shared between concurrent saves.
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    for (char& c : part) c = "0123456789abcdef"[digit(device)];
  } catch (const std::exception&) {
    // No random source: the clock still differs between tries, and the
    // exclusive creation catches any clash.
    std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (char& c : part) {
      c = "0123456789abcdef"[x & 15];
      x = x >> 4 | x << 60;
    }
  }
  return part;
}

}  // namespace

Store::Store(std::string path, std::shared_ptr<const Protector> protector)
    : path_(std::move(path)), protector_(protector ? std::move(protector) : platformProtector()) {}

base::Result<std::unique_ptr<Store>> NewStore(const std::string& folder,
                                              std::shared_ptr<const Protector> protector) {
  if (folder.empty()) return base::newError("no data folder (HALVERN_PLUGIN_DATA is not set)");
  if (base::Error err = file::makeFolders(folder)) return base::errorf("create data folder: %w", err);
  return std::make_unique<Store>(file::join(folder, kFileName), std::move(protector));
}

base::Result<std::optional<Credentials>> Store::Load() const {
  base::Result<std::string> text = file::readAll(path_);
  if (!text.ok()) {
    if (file::isOSError(text.error(), std::errc::no_such_file_or_directory)) {
      return std::optional<Credentials>();
    }
    return base::errorf("read credentials: %w", text.error());
  }
  FileRecord record;
  if (base::Error err = base::json::decode(*text, record)) return base::errorf("decode credentials: %w", err);

  Credentials creds{.Server = std::move(record.server),
                    .LoginName = std::move(record.loginName),
                    .AppPassword = std::move(record.appPassword),
                    .FromLoginFlow = record.fromLoginFlow,
                    .UserID = std::move(record.userId),
                    .DisplayName = std::move(record.displayName)};
  if (!record.appPasswordProtected.empty()) {
    base::Result<std::string> plain = protector_->unprotect(record.appPasswordProtected);
    if (!plain.ok()) return base::errorf("decode credentials: %w", plain.error());
    creds.AppPassword = std::move(*plain);
  }
  if (!creds.complete()) return std::optional<Credentials>();
  return std::optional<Credentials>(std::move(creds));
}

base::Error Store::Save(const Credentials& creds) const {
  base::Result<std::string> protectedPassword = protector_->protect(creds.AppPassword);
  if (!protectedPassword.ok()) return base::errorf("save credentials: %w", protectedPassword.error());
  const std::string text = encodeFile(creds, *protectedPassword);

  const std::string folder = file::parent(path_);
  std::string tmpPath;
  std::unique_ptr<file::WriteFile> tmp;
  for (int attempt = 1; !tmp; ++attempt) {
    tmpPath = file::join(folder, ".credentials-" + randomPart() + ".tmp");
    base::Result<std::unique_ptr<file::WriteFile>> created = file::WriteFile::createExclusive(tmpPath);
    if (created.ok()) {
      tmp = std::move(*created);
    } else if (!file::isOSError(created.error(), std::errc::file_exists) || attempt == kTempAttempts) {
      return base::errorf("save credentials: %w", created.error());
    }
  }
  // Runs last on every way out, after the file is closed (Windows cannot
  // remove an open file). After the rename the name is gone and this does
  // nothing; the outcome is of no interest either way.
  base::Defer removeTmp([&tmp, &tmpPath] {
    tmp.reset();
    (void)file::remove(tmpPath);
  });

  if (base::Error err = tmp->setOwnerOnly();
      err && !file::isOSError(err, std::errc::operation_not_supported)) {
    return base::errorf("save credentials: %w", err);
  }
  if (base::Error err = tmp->write(text)) return base::errorf("save credentials: %w", err);
  // Without this flush a power loss soon after the rename can leave an empty
  // credentials file on common file systems, losing the old record and the
  // new one.
  if (base::Error err = tmp->sync()) return base::errorf("save credentials: %w", err);
  if (base::Error err = tmp->close()) return base::errorf("save credentials: %w", err);
  if (base::Error err = file::replace(tmpPath, path_)) return base::errorf("save credentials: %w", err);
  file::syncFolder(folder);
  return base::Error();
}

base::Error Store::Delete() const {
  if (base::Error err = file::remove(path_);
      err && !file::isOSError(err, std::errc::no_such_file_or_directory)) {
    return base::errorf("delete credentials: %w", err);
  }
  return base::Error();
}

}  // namespace store
