// The POSIX protector: XChaCha20-Poly1305 under a key derived from a per-user
// key file, the machine id and the user id. Its locations can be set for
// tests; the defaults are the real ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/protect.h"

namespace store {

struct PosixProtectorOptions {
  // The key file. Empty: $XDG_CONFIG_HOME/halvern-nextcloud-talk/key, or
  // $HOME/.config/halvern-nextcloud-talk/key when XDG_CONFIG_HOME is unset
  // or empty (read when the protector is made).
  std::string keyPath;
  // Files holding the machine id, the first one readable and non-empty wins.
  // Empty: /etc/machine-id, then /var/lib/dbus/machine-id.
  std::vector<std::string> machineIdPaths;
  // The user the key file must belong to and the key is bound to.
  // Empty: the effective user id.
  std::optional<unsigned> uid;
};

// protect creates the key file when it is missing (its folder 0700, the file
// 0600, created exclusively; a concurrent creator's file is used as it is).
// unprotect never creates it. Both refuse a key file that is not a regular
// file of 32 bytes owned by the user, or that group or others can read.
std::shared_ptr<const Protector> newPosixProtector(PosixProtectorOptions options = {});

}  // namespace store
