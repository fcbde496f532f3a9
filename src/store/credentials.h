// The account record that the store keeps and the client and service pass
// around. A record held by the service is never changed; a new login makes a
// new one.
#pragma once

#include <string>

namespace store {

struct Credentials {
  std::string Server;       // normalised base address, no trailing "/"
  std::string LoginName;    // Basic auth user name; the host's "user"
  std::string AppPassword;  // plain in memory; protected in the file
  // The plug-in obtained the app password itself (browser login, or a login
  // password traded for it), so logout withdraws it.
  bool FromLoginFlow = false;
  std::string UserID;
  std::string DisplayName;

  // Server, LoginName and AppPassword are all set.
  bool complete() const { return !Server.empty() && !LoginName.empty() && !AppPassword.empty(); }
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

}  // namespace store
