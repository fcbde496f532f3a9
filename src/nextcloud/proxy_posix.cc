// Outside Windows the proxy environment variables are the convention, and
// libcurl reads them itself.
#include "nextcloud/proxy.h"

namespace nextcloud {

std::shared_ptr<ProxyResolver> platformProxies(LogFunc) { return environmentProxies(); }

}  // namespace nextcloud
