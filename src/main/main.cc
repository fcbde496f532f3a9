// The plug-in's entry: builds the channel, the credential store, the
// Nextcloud client and the service, loads the saved account and serves the
// host on standard input until it ends.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/env.h"
#include "base/format.h"
#include "base/memory.h"
#include "browser/browser.h"
#include "main/stdio.h"
#include "nextcloud/client.h"
#include "rpc/conn.h"
#include "service/service.h"
#include "store/folder_lock.h"
#include "store/store.h"

namespace {

constexpr const char* kDataFolderVariable = "HALVERN_PLUGIN_DATA";
constexpr const char* version = HNT_VERSION;  // the CMake project's
constexpr std::chrono::milliseconds kPollInterval{2000};
constexpr std::chrono::milliseconds kExchangeLimit{30000};
// How long the end of the input waits for the clean-up of cancelled browser
// logins, in all.
constexpr std::chrono::milliseconds kCleanupWait{5000};
// How long start-up waits for another plug-in on the same data folder to
// end: a host that restarts the plug-in may start the next process while the
// last one is still on its way out.
constexpr std::chrono::milliseconds kFolderLockWait{2000};

// JSON-RPC's codes for requests refused as asked.
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;

// The service's answer for the channel: a refused request carries its
// JSON-RPC code; the channel answers every other failure with -32000 and
// its text.
rpc::HandlerResult hostAnswer(service::Answer answer) {
  if (answer.ok()) return answer;
  const service::RequestError* refused = base::findError<service::RequestError>(answer.error());
  if (refused == nullptr) return answer;
  const bool unknown = refused->Why == service::RequestError::Reason::unknownMethod;
  return rpc::newRPCError(unknown ? kMethodNotFound : kInvalidParams, refused->Message);
}

}  // namespace

int main() {
  base::tuneAllocator();
  hostlink::preparePlatform();

  hostlink::StdoutOutput out;
  rpc::Conn conn(out);

  // An unset variable counts as empty; a value that the system cannot give
  // as Unicode names no folder that could be created.
  base::Result<std::string> folder = base::getenv(kDataFolderVariable);
  if (!folder.ok()) {
    hostlink::writeStderr(base::errorf("create data folder: %w", folder.error()).text() + "\n");
    hostlink::exitProcess(1);
  }
  base::Result<std::unique_ptr<store::Store>> store = store::NewStore(*folder);
  if (!store.ok()) {
    hostlink::writeStderr(store.error().text() + "\n");
    hostlink::exitProcess(1);
  }
  // One process per data folder, held until main returns. A folder that
  // cannot be locked at all (a file system without locks) is used without.
  base::Result<std::unique_ptr<store::FolderLock>> folderLock = store::LockFolder(*folder, kFolderLockWait);
  if (!folderLock.ok()) {
    hostlink::writeStderr(folderLock.error().text() + "\n");
    if (base::findError<store::FolderInUse>(folderLock.error()) != nullptr) hostlink::exitProcess(1);
  }

  nextcloud::ClientOptions options;
  options.UserAgent = std::string("Halvern Nextcloud Talk/") + version;
  options.Timeout = kExchangeLimit;
  options.Log = [&conn](std::string_view level, std::string_view format, const base::FormatArgs& args) {
    conn.Log(level, format, args);
  };
  nextcloud::Client client(options);
  browser::Launcher launcher;

  service::Service svc(
      client, **store,
      [&conn](std::string_view event, const base::json::RawValue& data) { conn.Emit(event, data); },
      [&conn](std::string_view level, std::string_view format, const base::FormatArgs& args) {
        conn.Log(level, format, args);
      },
      [&launcher](std::string_view address) { return launcher.openBrowser(address); }, kPollInterval);

  if (base::Error err = svc.Load()) hostlink::writeStderr(err.text() + "\n");

  hostlink::StdinInput in;
  base::Error err = conn.Serve(base::Context::background(), in,
                               [&svc](const base::Context& ctx, const std::string& method, const std::string& params) {
                                 return hostAnswer(svc.Handle(ctx, method, params));
                               });
  if (err) {
    hostlink::writeStderr(err.text() + "\n");
    hostlink::exitProcess(1);
  }
  svc.Close();
  svc.WaitForCleanups(kCleanupWait);
  // On the way out the service stops what is still left of that clean-up
  // and the launcher stops waiting for browsers; each joins its threads.
  return 0;
}
