// Outside Windows the proxy environment variables are the convention, and
// libcurl reads them itself.
#include "net/proxy.h"

namespace net {

std::shared_ptr<ProxyResolver> platformProxies(LogFunc) { return environmentProxies(); }

}  // namespace net
