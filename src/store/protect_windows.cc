// The Windows per-user protection: the system's data protection bound to the
// logged-on user account (CryptProtectData). The protected blob is kept in
// base64 (standard alphabet, padded).
#include "store/protect.h"

#include <windows.h>

#include <wincrypt.h>  // needs windows.h

#include <dpapi.h>  // needs wincrypt.h

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"

namespace store {
namespace {

// Shown by the system only in its own tools; never a prompt (UI forbidden).
constexpr wchar_t kDescription[] = L"Halvern Nextcloud Talk app password";

// The system's message for the last error, in UTF-8 (the narrow call would
// give the ANSI code page).
std::string lastErrorText() {
  const DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring wide;
  if (n != 0 && buf != nullptr) {
    wide.assign(buf, n);
    while (!wide.empty() &&
           (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' || wide.back() == L'.')) {
      wide.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  base::Result<std::string> text = base::fromWide(wide);
  if (wide.empty() || !text.ok()) return base::sprintf("error %d", static_cast<unsigned long>(code));
  return *text;
}

// Frees (and first wipes) a blob that the system allocated.
class SystemBlob {
 public:
  SystemBlob() = default;
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  ~SystemBlob() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
  DATA_BLOB blob{0, nullptr};
};

// Only complete, padded base64 in the standard alphabet, as written by
// protect; the system decoder alone would also accept blanks and headers.
bool isStrictBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      ++pad;
    } else if (!alpha || pad != 0) {
      return false;
    }
  }
  return pad <= 2;
}

class WindowsProtector final : public Protector {
 public:
  base::Result<std::string> protect(std::string_view secret) const override {
    DATA_BLOB in{static_cast<DWORD>(secret.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    SystemBlob out;
    if (!CryptProtectData(&in, kDescription, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob)) {
      return base::newError("protect app password: " + lastErrorText());
    }
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    if (!CryptBinaryToStringA(out.blob.pbData, out.blob.cbData, flags, nullptr, &size)) {
      return base::newError("protect app password: " + lastErrorText());
    }
    std::string text(size, '\0');
    if (!CryptBinaryToStringA(out.blob.pbData, out.blob.cbData, flags, text.data(), &size)) {
      return base::newError("protect app password: " + lastErrorText());
    }
    text.resize(size);  // the second call reports the length without the NUL
    return text;
  }

  base::Result<std::string> unprotect(std::string_view text) const override {
    if (!isStrictBase64(text)) return base::newError("protected app password is not valid base64");
    std::string sealed(text.size() / 4 * 3, '\0');
    DWORD size = static_cast<DWORD>(sealed.size());
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(sealed.data()), &size, nullptr, nullptr)) {
      return base::newError("protected app password is not valid base64");
    }
    DATA_BLOB in{size, reinterpret_cast<BYTE*>(sealed.data())};
    SystemBlob out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
      return base::newError("protected app password does not open: " + lastErrorText());
    }
    return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  }
};

}  // namespace

std::shared_ptr<const Protector> platformProtector() { return std::make_shared<const WindowsProtector>(); }

}  // namespace store
