// The credential store: the one account in "credentials.json" inside the data
// folder, with the app password protected per user (protect.h). The store
// keeps only the path; it takes no lock, and concurrent saves each use their
// own temporary file (the later rename wins). That only one process uses a
// data folder is the folder's lock's concern (folder_lock.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "store/credentials.h"

namespace store {

class Protector;

class Store {
 public:
  // protector: the per-user protection to use; nullptr for the platform's.
  Store(std::string path, std::shared_ptr<const Protector> protector);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A complete record, or nullopt when none is saved. Errors:
  // "read credentials: %w", "decode credentials: %w".
  base::Result<std::optional<Credentials>> Load() const;
  // Replaces the file atomically. Errors: "save credentials: %w".
  base::Error Save(const Credentials& creds) const;
  // Removes the file; a missing file counts as deleted.
  // Errors: "delete credentials: %w".
  base::Error Delete() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<const Protector> protector_;
};

// Creates the folder (0700) and the store for folder/credentials.json.
// Errors: "no data folder (HALVERN_PLUGIN_DATA is not set)" for an empty
// folder, "create data folder: %w".
base::Result<std::unique_ptr<Store>> NewStore(const std::string& folder,
                                              std::shared_ptr<const Protector> protector = nullptr);

}  // namespace store
