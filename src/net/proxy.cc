// The proxy rules that hold on every platform, and the resolvers built on
// them: libcurl's own rule, and the system settings behind SystemProxyAPI.

#include "net/proxy.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"

namespace net {

namespace {

constexpr std::array<std::string_view, 7> kProxyVariables{"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                          "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The non-empty entries of a list separated by any of seps.
std::vector<std::string_view> splitList(std::string_view list, std::string_view seps) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || seps.find(list[i]) != std::string_view::npos) {
      if (i > start) out.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Windows separates list entries with ";" or white space.
constexpr std::string_view kListSeparators = "; \t\r\n";

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' || c == '_';
}

bool isIPv6Char(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'; }

// "*" matches any run of characters; both sides in lower case.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Where the port of a host entry starts (at its ":"), or npos; the colons
// of a bracketed IPv6 address are not one.
std::size_t portColon(std::string_view hostPort) {
  const std::size_t close = hostPort.rfind(']');
  const std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return colon;
  if (hostPort.front() == '[') return close != std::string_view::npos && colon > close ? colon : std::string_view::npos;
  return colon;
}

std::string_view defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : scheme == "http" ? "80" : ""; }

// The origin as the cache and the log name it: "https://cloud.example.com:443".
std::string originText(const ProxyTarget& target) { return target.Scheme + "://" + target.Host + ":" + target.Port; }

// The URL an auto-config script sees: the server alone, without path or
// query, as browsers hand https addresses to it. One answer per server is
// what the cache keeps anyway.
std::string scriptURL(const ProxyTarget& target) {
  std::string url = target.Scheme + "://" + target.Host;
  if (target.Port != defaultPort(target.Scheme)) url += ":" + target.Port;
  return url + "/";
}

// How a fallback reads in the log.
std::string fallbackText(const ProxyChoice& choice) {
  return choice.How == ProxyChoice::Kind::proxy ? "using the fixed proxy " + choice.Proxy : "connecting directly";
}

class EnvironmentResolver final : public ProxyResolver {
 public:
  ProxyChoice choose(const base::Context&, const ProxyTarget&) override { return ProxyChoice{}; }
};

class SystemResolver final : public ProxyResolver {
 public:
  SystemResolver(std::shared_ptr<SystemProxyAPI> api, LogFunc log, SystemProxyTimes times)
      : api_(std::move(api)), log_(std::move(log)), times_(times) {}

  // A look-up still running is waited for: the worker uses this object.
  ~SystemResolver() override {
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
  }

  SystemResolver(const SystemResolver&) = delete;
  SystemResolver& operator=(const SystemResolver&) = delete;

  ProxyChoice choose(const base::Context& ctx, const ProxyTarget& target) override {
    base::Result<SystemProxySettings> settings = api_->currentUser();
    if (!settings.ok()) {
      if (!settingsWarned_.exchange(true)) {
        warn("read the system's proxy settings: %v; connecting directly", {settings.error()});
      }
      return ProxyChoice{ProxyChoice::Kind::direct, ""};
    }
    const ProxyChoice fixed = fixedChoice(*settings, target);
    if (!settings->AutoDetect && settings->AutoConfigURL.empty()) return fixed;

    const Outcome outcome = lookUp(ctx, target, *settings);
    switch (outcome.kind) {
      case Outcome::Kind::answered: {
        if (bypassed(outcome.answer.Bypass, target)) return ProxyChoice{ProxyChoice::Kind::direct, ""};
        if (outcome.answer.Proxy.empty()) return ProxyChoice{ProxyChoice::Kind::direct, ""};
        if (std::optional<ProxyChoice> choice = autoProxyChoice(outcome.answer.Proxy)) return *choice;
        return fixed;  // nothing usable in the answer
      }
      case Outcome::Kind::nothing:
      case Outcome::Kind::ended:
        return fixed;
      case Outcome::Kind::failed:
        if (outcome.warn) {
          warn("proxy auto-configuration for %s failed (%s); %s",
               {originText(target), outcome.failure, fallbackText(fixed)});
        }
        return fixed;
    }
    return fixed;
  }

 private:
  struct Entry {
    enum class State { running, answered, nothing, failed };
    State state = State::running;
    AutoProxyAnswer answer;
    std::string failure;
    bool warned = false;
    std::uint64_t generation = 0;
    base::Clock::time_point started;
    base::Clock::time_point expires;
  };

  struct Job {
    std::string key;
    std::string url;
    bool autoDetect = false;
    std::string configURL;
    std::uint64_t generation = 0;
  };

  struct Outcome {
    enum class Kind { answered, nothing, failed, ended };
    Kind kind = Kind::ended;
    AutoProxyAnswer answer;
    std::string failure;
    bool warn = false;  // this caller logs the failure; no one has yet
  };

  void warn(std::string_view format, const base::FormatArgs& args) const {
    if (log_) log_("warn", format, args);
  }

  // The automatic look-up for the target's server: a cached outcome, the
  // one already running, or a new one on the worker. Waits at most until
  // the look-up's limit or the end of ctx.
  Outcome lookUp(const base::Context& ctx, const ProxyTarget& target, const SystemProxySettings& settings) {
    // The settings are part of the key: changed settings start afresh.
    const std::string key =
        originText(target) + '\n' + (settings.AutoDetect ? "1" : "0") + '\n' + settings.AutoConfigURL;
    // Registered before the lock is taken: it runs at once when ctx has
    // ended, and then takes the lock itself.
    base::Subscription wake = ctx.onEnd([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    base::Clock::time_point now = base::Clock::now();
    std::erase_if(cache_, [now](const auto& kv) {
      return kv.second->state != Entry::State::running && now >= kv.second->expires;
    });
    std::shared_ptr<Entry>& slot = cache_[key];
    if (!slot) {
      slot = std::make_shared<Entry>();
      slot->generation = ++generations_;
      slot->started = now;
      jobs_.push_back(Job{key, scriptURL(target), settings.AutoDetect, settings.AutoConfigURL, slot->generation});
      if (!worker_.joinable()) {
        worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
      }
      cv_.notify_all();
    }
    const std::shared_ptr<Entry> entry = slot;
    while (entry->state == Entry::State::running) {
      if (ctx.done()) return Outcome{};
      const base::Clock::time_point limit = entry->started + times_.LookupLimit;
      if (now >= limit) {
        // Later requests go on at once; the answer, should it still come,
        // serves them from then on.
        entry->state = Entry::State::failed;
        entry->failure = base::sprintf("no answer within %d ms", static_cast<long long>(times_.LookupLimit.count()));
        entry->expires = now + times_.KeepFailure;
        break;
      }
      cv_.wait_until(l, limit);
      now = base::Clock::now();
    }
    Outcome out;
    switch (entry->state) {
      case Entry::State::answered:
        out.kind = Outcome::Kind::answered;
        out.answer = entry->answer;
        break;
      case Entry::State::nothing:
        out.kind = Outcome::Kind::nothing;
        break;
      default:
        out.kind = Outcome::Kind::failed;
        out.failure = entry->failure;
        out.warn = !entry->warned;
        entry->warned = true;
        break;
    }
    return out;
  }

  // The worker: one look-up at a time, in the order asked.
  void run(std::stop_token stop) {
    std::unique_lock l(mu_);
    for (;;) {
      if (!cv_.wait(l, stop, [this] { return !jobs_.empty(); })) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      base::Result<std::optional<AutoProxyAnswer>> found = api_->autoProxy(job.url, job.autoDetect, job.configURL);
      l.lock();
      complete(job, found);
      cv_.notify_all();
    }
  }

  // Requires mu_.
  void complete(const Job& job, const base::Result<std::optional<AutoProxyAnswer>>& found) {
    auto it = cache_.find(job.key);
    if (it == cache_.end() || it->second->generation != job.generation) return;
    Entry& e = *it->second;
    const base::Clock::time_point now = base::Clock::now();
    if (found.ok()) {
      e.state = *found ? Entry::State::answered : Entry::State::nothing;
      if (*found) e.answer = **found;
      e.expires = now + times_.KeepAnswer;
    } else if (e.state == Entry::State::running) {
      e.state = Entry::State::failed;
      e.failure = found.error().text();
      e.expires = now + times_.KeepFailure;
    }
  }

  // Constant after construction
  const std::shared_ptr<SystemProxyAPI> api_;
  const LogFunc log_;
  const SystemProxyTimes times_;

  std::atomic<bool> settingsWarned_{false};

  // Guarded by mu_
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<Entry>> cache_;
  std::deque<Job> jobs_;
  std::uint64_t generations_ = 0;
  std::jthread worker_;  // started with the first look-up; last, so it ends first
};

}  // namespace

bool proxyVariablesSet(const std::function<std::string(std::string_view name)>& getenv) {
  for (std::string_view name : kProxyVariables) {
    if (!getenv(name).empty()) return true;
  }
  return false;
}

std::optional<std::string> proxyURL(std::string_view entry) {
  entry = trimBlanks(entry);
  if (startsWithFold(entry, "http://")) {
    entry.remove_prefix(7);
  } else if (entry.find("://") != std::string_view::npos) {
    return std::nullopt;  // another kind of proxy
  }
  if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  if (entry.empty()) return std::nullopt;
  const std::size_t colon = portColon(entry);
  const std::string_view host = entry.substr(0, colon);
  std::string_view port = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!isIPv6Char(c)) return std::nullopt;
    }
  } else {
    for (char c : host) {
      if (!isHostChar(c)) return std::nullopt;
    }
  }
  if (colon != std::string_view::npos) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
  } else {
    // Windows' default for a proxy without a port; libcurl's would be 1080.
    port = "80";
  }
  return "http://" + std::string(host) + ":" + std::string(port);
}

std::optional<std::string> proxyForScheme(std::string_view list, std::string_view scheme) {
  std::optional<std::string> general;
  for (std::string_view entry : splitList(list, kListSeparators)) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (!general) general = proxyURL(entry);
    } else if (base::equalFoldASCII(entry.substr(0, eq), scheme)) {
      if (std::optional<std::string> url = proxyURL(entry.substr(eq + 1))) return url;
    }
  }
  return general;
}

bool bypassed(std::string_view bypassList, const ProxyTarget& target) {
  const std::string host = base::lowerASCII(target.Host);
  for (std::string_view entry : splitList(bypassList, kListSeparators)) {
    if (base::equalFoldASCII(entry, "<local>")) {
      if (host.find('.') == std::string::npos && !host.empty() && host.front() != '[') return true;
      continue;
    }
    std::string_view pattern = entry;
    if (const std::size_t sep = pattern.find("://"); sep != std::string_view::npos) {
      if (!base::equalFoldASCII(pattern.substr(0, sep), target.Scheme)) continue;
      pattern.remove_prefix(sep + 3);
    }
    if (pattern.empty()) continue;
    const std::string candidate = portColon(pattern) == std::string_view::npos ? host : host + ":" + target.Port;
    if (wildcardMatch(base::lowerASCII(pattern), candidate)) return true;
  }
  return false;
}

std::optional<ProxyChoice> autoProxyChoice(std::string_view answer) {
  for (std::string_view part : splitList(answer, ";")) {
    const std::vector<std::string_view> fields = splitList(part, " \t\r\n");
    if (fields.empty()) continue;
    const std::string_view keyword = fields.front();
    if (base::equalFoldASCII(keyword, "PROXY") || base::equalFoldASCII(keyword, "HTTP")) {
      if (fields.size() == 2) {
        if (std::optional<std::string> url = proxyURL(fields[1])) return ProxyChoice{ProxyChoice::Kind::proxy, *url};
      }
      continue;
    }
    if (base::equalFoldASCII(keyword, "HTTPS") || startsWithFold(keyword, "SOCKS")) continue;
    // WinHTTP's own form: bare entries, which may also be separated by
    // blanks.
    for (std::string_view field : fields) {
      if (base::equalFoldASCII(field, "DIRECT")) return ProxyChoice{ProxyChoice::Kind::direct, ""};
      if (std::optional<std::string> url = proxyURL(field)) return ProxyChoice{ProxyChoice::Kind::proxy, *url};
    }
  }
  return std::nullopt;
}

ProxyChoice fixedChoice(const SystemProxySettings& settings, const ProxyTarget& target) {
  std::optional<std::string> proxy = proxyForScheme(settings.Proxy, target.Scheme);
  if (!proxy || bypassed(settings.Bypass, target)) return ProxyChoice{ProxyChoice::Kind::direct, ""};
  return ProxyChoice{ProxyChoice::Kind::proxy, *proxy};
}

std::shared_ptr<ProxyResolver> systemProxies(std::shared_ptr<SystemProxyAPI> api, LogFunc log,
                                             SystemProxyTimes times) {
  return std::make_shared<SystemResolver>(std::move(api), std::move(log), times);
}

std::shared_ptr<ProxyResolver> environmentProxies() { return std::make_shared<EnvironmentResolver>(); }

}  // namespace net
