// Stands in for rundll32 in the launcher's tests: writes report.txt beside
// itself with the command line it was given (UTF-8) and, for each standard
// stream, "nul" when it is the null device (a character device that reads
// as empty) or what else it is. The last line is "end". It then lingers
// while a file "hold" lies beside it (at most 10 s).
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/text.h"

namespace {

std::string kind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_CHAR) return "type " + std::to_string(type);
  if (which == STD_INPUT_HANDLE) {
    char c;
    DWORD n = 1;
    if (!ReadFile(h, &c, 1, &n, nullptr) || n != 0) return "char, not empty";
  }
  return "nul";
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  const std::filesystem::path dir = std::filesystem::path(std::wstring(self, n)).parent_path();
  base::Result<std::string> line = base::fromWide(GetCommandLineW());
  std::ofstream out(dir / L"report.txt.part", std::ios::binary);
  out << (line.ok() ? *line : "(not UTF-16)") << "\n";
  out << "stdin " << kind(STD_INPUT_HANDLE) << "\nstdout " << kind(STD_OUTPUT_HANDLE) << "\nstderr "
      << kind(STD_ERROR_HANDLE) << "\nend\n";
  out.close();
  std::filesystem::rename(dir / L"report.txt.part", dir / L"report.txt");
  for (int i = 0; i < 200 && std::filesystem::exists(dir / L"hold"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
