// Host lines through the channel's decoding and the service's dispatch to
// the answers: whatever the input, every line the plug-in writes is one JSON
// object of JSON-RPC 2.0 ending in LF. Requests run with a cancelled context,
// so nothing reaches the network, and the credentials file lives in a
// temporary folder.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "nextcloud/client.h"
#include "rpc/conn.h"
#include "service/service.h"
#include "store/store.h"

namespace {

class BytesInput : public rpc::Input {
 public:
  explicit BytesInput(std::string_view data) : data_(data) {}
  base::Result<std::size_t> read(char* buf, std::size_t size) override {
    const std::size_t n = std::min(size, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

class Collect : public rpc::Output {
 public:
  base::Error write(std::string_view bytes) override {
    std::lock_guard l(mu_);
    out_.append(bytes);
    return base::Error();
  }
  std::string take() {
    std::lock_guard l(mu_);
    return std::move(out_);
  }

 private:
  std::mutex mu_;
  std::string out_;
};

// Made once and never destroyed: the client's handles and the store's
// folder serve every input.
struct World {
  World() {
    char folder[] = "/tmp/hnt-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    nextcloud::ClientOptions options;
    options.UserAgent = "fuzz";
    client = std::make_unique<nextcloud::Client>(options);
    base::Result<std::unique_ptr<store::Store>> made = store::NewStore(std::string(folder) + "/data");
    if (!made.ok()) std::abort();
    store = std::move(*made);
  }
  std::unique_ptr<nextcloud::Client> client;
  std::unique_ptr<store::Store> store;
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  Collect out;
  {
    rpc::Conn conn(out);
    service::Service svc(
        *w.client, *w.store, [&conn](std::string_view event, const base::json::RawValue& d) { conn.Emit(event, d); },
        [&conn](std::string_view level, std::string_view format, const base::FormatArgs& args) {
          conn.Log(level, format, args);
        },
        [](std::string_view) { return base::newError("no browser here"); }, std::chrono::milliseconds(1));
    const base::Derived ended = base::withCancel(base::Context::background());
    ended.cancel();
    BytesInput in(std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_CHECK(!conn.Serve(ended.ctx, in, [&svc](const base::Context& ctx, const std::string& method,
                                                 const std::string& params) {
      return svc.Handle(ctx, method, params);
    }));
    svc.Close();
  }
  const std::string written = out.take();
  FUZZ_CHECK(written.empty() || written.back() == '\n');
  std::string_view rest = written;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    base::Result<base::json::Value> v = base::json::parse(line);
    FUZZ_CHECK(v.ok() && v->is_object());
    FUZZ_CHECK(line.starts_with(R"({"jsonrpc":"2.0",)"));
    FUZZ_CHECK(line.find_first_of("<>&\r") == std::string_view::npos);
  }
  return 0;
}
