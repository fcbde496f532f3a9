// The POSIX per-user protection. A random key file that only its owner can
// read, mixed with the machine id and the user id, gives the encryption key,
// so a credentials file copied to another machine or read under another
// account does not open. The protected form is
//   version (1 byte) | nonce (24 bytes) | XChaCha20-Poly1305 ciphertext + tag
// in base64 (standard alphabet, padded); the version byte is also the
// cipher's associated data.
#include "store/protect_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "store/file.h"

namespace store {
namespace {

constexpr std::size_t kKeyFileBytes = 32;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr unsigned char kFormatVersion = 1;
// Separates this use of the key file from any other derivation.
constexpr std::string_view kKeyLabel = "halvern-nextcloud-talk app password key v1";
constexpr std::string_view kAppFolder = "halvern-nextcloud-talk";
// A machine id is 33 bytes; anything much larger is not one.
constexpr std::size_t kMachineIdLimit = 4096;

static_assert(kKeyBytes == crypto_generichash_BYTES);

base::Error sodiumReady() {
  // sodium_init is safe to call again, but the first call must finish before
  // any other use; a function-local static gives that once, thread-safely.
  static const int rc = sodium_init();
  if (rc < 0) return base::newError("libsodium cannot be initialised");
  return base::Error();
}

// A fixed-size secret that is wiped when it goes away.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { sodium_memzero(bytes_, N); }
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }
  static constexpr std::size_t size() { return N; }

 private:
  unsigned char bytes_[N] = {};
};

using Key = SecretBytes<kKeyBytes>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Reads up to limit bytes; errors carry errno.
int readUpTo(int fd, std::string& out, std::size_t limit) {
  char buf[512];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

std::string defaultKeyPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/" + std::string(kAppFolder) + "/key";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::string(home) + "/.config/" + std::string(kAppFolder) + "/key";
  }
  return std::string();
}

class PosixProtector final : public Protector {
 public:
  explicit PosixProtector(PosixProtectorOptions options)
      : keyPath_(options.keyPath.empty() ? defaultKeyPath() : std::move(options.keyPath)),
        machineIdPaths_(options.machineIdPaths.empty()
                            ? std::vector<std::string>{"/etc/machine-id", "/var/lib/dbus/machine-id"}
                            : std::move(options.machineIdPaths)),
        uid_(options.uid ? *options.uid : static_cast<unsigned>(::geteuid())) {}

  base::Result<std::string> protect(std::string_view secret) const override {
    if (base::Error err = sodiumReady()) return err;
    Key key;
    if (base::Error err = deriveKey(key, /*create=*/true)) return err;

    std::vector<unsigned char> sealed(1 + kNonceBytes + secret.size() + kTagBytes);
    sealed[0] = kFormatVersion;
    unsigned char* nonce = sealed.data() + 1;
    randombytes_buf(nonce, kNonceBytes);
    unsigned long long sealedLen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &sealedLen,
                                               reinterpret_cast<const unsigned char*>(secret.data()),
                                               secret.size(), sealed.data(), 1, nullptr, nonce, key.data());

    std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.find('\0'));
    return text;
  }

  base::Result<std::string> unprotect(std::string_view text) const override {
    if (base::Error err = sodiumReady()) return err;
    std::vector<unsigned char> sealed(text.size() / 4 * 3 + 3);
    std::size_t sealedLen = 0;
    // No end pointer: anything but complete, padded base64 is refused.
    if (sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr, &sealedLen,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      return base::newError("protected app password is not valid base64");
    }
    if (sealedLen < 1 + kNonceBytes + kTagBytes) {
      return base::newError("protected app password is too short");
    }
    if (sealed[0] != kFormatVersion) {
      return base::newError(base::sprintf("protected app password has unknown format %d", sealed[0]));
    }

    Key key;
    if (base::Error err = deriveKey(key, /*create=*/false)) return err;
    const unsigned char* nonce = sealed.data() + 1;
    const unsigned char* cipher = nonce + kNonceBytes;
    const std::size_t cipherLen = sealedLen - 1 - kNonceBytes;
    std::vector<unsigned char> plain(cipherLen - kTagBytes);
    unsigned long long plainLen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainLen, nullptr, cipher, cipherLen,
                                                   sealed.data(), 1, nonce, key.data()) != 0) {
      return base::newError(
          "protected app password does not open: it was made by another user account, on another "
          "machine or with another key, or it is damaged");
    }
    std::string secret(reinterpret_cast<const char*>(plain.data()), plainLen);
    sodium_memzero(plain.data(), plain.size());
    return secret;
  }

 private:
  // key = BLAKE2b keyed with the key file, over the label, the machine id and
  // the user id.
  base::Error deriveKey(Key& key, bool create) const {
    SecretBytes<kKeyFileBytes> keyFile;
    if (base::Error err = readKeyFile(keyFile, create)) return err;
    base::Result<std::string> machineId = readMachineId();
    if (!machineId.ok()) return machineId.error();
    const std::string uid = std::to_string(uid_);

    crypto_generichash_state state;
    crypto_generichash_init(&state, keyFile.data(), keyFile.size(), key.size());
    const auto absorb = [&state](std::string_view part) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(part.data()), part.size());
      const unsigned char end = 0;  // ends each part: none of them holds a NUL
      crypto_generichash_update(&state, &end, 1);
    };
    absorb(kKeyLabel);
    absorb(*machineId);
    absorb(uid);
    crypto_generichash_final(&state, key.data(), key.size());
    sodium_memzero(&state, sizeof state);
    return base::Error();
  }

  base::Error readKeyFile(SecretBytes<kKeyFileBytes>& out, bool create) const {
    if (keyPath_.empty()) {
      return base::newError("no place for the key file: neither XDG_CONFIG_HOME nor HOME is set");
    }
    // A second round reads the file that this call (or a concurrent one)
    // has just created.
    for (int round = 0;; ++round) {
      // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a FIFO from
      // blocking the open before fstat can refuse it.
      const int fd = ::open(keyPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        const int e = errno;
        if (e == ENOENT && create && round == 0) {
          if (base::Error err = createKeyFile()) return err;
          continue;
        }
        if (e == ELOOP) return notRegular();
        return file::osError("open", keyPath_, e);
      }
      FileDescriptor guard(fd);
      struct stat st;
      if (::fstat(fd, &st) != 0) return file::osError("stat", keyPath_, errno);
      if (!S_ISREG(st.st_mode)) return notRegular();
      if (st.st_uid != uid_) {
        return base::newError(base::sprintf("key file %s is not owned by user %d", keyPath_, uid_));
      }
      if ((st.st_mode & 077) != 0) {
        return base::newError(base::sprintf("key file %s is open to group or others", keyPath_));
      }
      if (st.st_size != static_cast<off_t>(kKeyFileBytes)) {
        return base::newError(base::sprintf("key file %s holds %d bytes instead of %d", keyPath_,
                                            static_cast<long long>(st.st_size), kKeyFileBytes));
      }
      std::string bytes;
      bytes.reserve(kKeyFileBytes);
      const int e = readUpTo(fd, bytes, kKeyFileBytes);
      const bool whole = e == 0 && bytes.size() == kKeyFileBytes;
      if (whole) std::copy(bytes.begin(), bytes.end(), out.data());
      sodium_memzero(bytes.data(), bytes.size());
      if (e != 0) return file::osError("read", keyPath_, e);
      if (!whole) return base::newError(base::sprintf("key file %s changed while it was read", keyPath_));
      return base::Error();
    }
  }

  base::Error notRegular() const {
    return base::newError(base::sprintf("key file %s is not a regular file", keyPath_));
  }

  // Writes a fresh key beside the key file and links it into place, so the
  // key file appears complete or not at all; when another process got there
  // first, its key stays.
  base::Error createKeyFile() const {
    const std::string folder = file::parent(keyPath_);
    if (base::Error err = file::makeFolders(folder)) return base::errorf("create key file: %w", err);
    std::string tmp;
    std::unique_ptr<file::WriteFile> out;
    for (int attempt = 0; !out; ++attempt) {
      tmp = file::join(folder, ".key-" + randomHex(8) + ".tmp");
      auto created = file::WriteFile::createExclusive(tmp);
      if (created.ok()) {
        out = std::move(*created);
      } else if (!file::isOSError(created.error(), std::errc::file_exists) || attempt >= 100) {
        return base::errorf("create key file: %w", created.error());
      }
    }
    base::Defer removeTmp([&tmp] { ::unlink(tmp.c_str()); });
    SecretBytes<kKeyFileBytes> key;
    randombytes_buf(key.data(), key.size());
    base::Error err = out->setOwnerOnly();
    if (!err) err = out->write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!err) err = out->sync();
    if (!err) err = out->close();
    if (err) return base::errorf("create key file: %w", err);
    if (::link(tmp.c_str(), keyPath_.c_str()) != 0 && errno != EEXIST) {
      return base::errorf("create key file: %w", file::osError("link", keyPath_, errno));
    }
    file::syncFolder(folder);
    return base::Error();
  }

  base::Result<std::string> readMachineId() const {
    for (const std::string& path : machineIdPaths_) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      FileDescriptor guard(fd);
      std::string id;
      if (readUpTo(fd, id, kMachineIdLimit) != 0) continue;
      const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
      while (!id.empty() && isBlank(id.back())) id.pop_back();
      std::size_t start = 0;
      while (start < id.size() && isBlank(id[start])) ++start;
      id.erase(0, start);
      if (!id.empty() && id.find('\0') == std::string::npos) return id;
    }
    std::string paths;
    for (const std::string& path : machineIdPaths_) paths += (paths.empty() ? "" : ", ") + path;
    return base::newError(base::sprintf("no machine id found (%s)", paths));
  }

  // Constant after construction.
  const std::string keyPath_;
  const std::vector<std::string> machineIdPaths_;
  const unsigned uid_;
};

}  // namespace

std::shared_ptr<const Protector> newPosixProtector(PosixProtectorOptions options) {
  return std::make_shared<const PosixProtector>(std::move(options));
}

std::shared_ptr<const Protector> platformProtector() { return newPosixProtector(); }

}  // namespace store
