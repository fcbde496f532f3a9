// The server address rules on any text: an accepted address is http or
// https, holds no control character or blank, and is itself accepted again;
// a saved address is given the same normal form, or the same error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "nextcloud/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<std::string> normalized = nextcloud::NormalizeServer(text);
  // A saved address is judged the same, with or without libcurl.
  base::Result<std::string> saved = nextcloud::NormalizeSavedServer(text);
  FUZZ_CHECK(saved.ok() == normalized.ok());
  if (saved.ok()) {
    FUZZ_CHECK(*saved == *normalized);
  } else {
    FUZZ_CHECK(saved.error().text() == normalized.error().text());
  }
  if (!normalized.ok()) return 0;
  const std::string& address = *normalized;
  FUZZ_CHECK(address.starts_with("https://") || address.starts_with("http://"));
  for (const char c : address) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u != 0x7F);
  }
  FUZZ_CHECK(nextcloud::NormalizeServer(address).ok());
  return 0;
}
