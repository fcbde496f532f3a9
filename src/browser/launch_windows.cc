#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // PROC_THREAD_ATTRIBUTE_HANDLE_LIST needs Vista or later
#endif
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "browser/launch.h"

namespace browser {
namespace {

constexpr char kProgram[] = "rundll32";
constexpr wchar_t kProgramFile[] = L"rundll32.exe";
constexpr wchar_t kEntry[] = L"url.dll,FileProtocolHandler";

struct HandleClose {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleClose>;

// The system's message for a Windows error code, in UTF-8.
std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  base::Result<std::string> utf8 = base::fromWide(text);
  if (text.empty() || !utf8.ok()) return base::sprintf("Windows error %d", code);
  return *utf8;
}

base::Error systemError(const char* what, DWORD code) {
  return base::errorf("%s %q: %s", what, kProgram, systemText(code));
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool isAbsolute(std::wstring_view dir) {
  return (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
         dir.starts_with(L"\\\\");
}

// Looks for the program in the directories of PATH, read at each call. Only
// absolute entries count: a program found relative to the current directory
// could have been planted there.
base::Result<std::wstring> lookPath() {
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path;
  if (size > 0) {
    path.resize(size);
    const DWORD n = GetEnvironmentVariableW(L"PATH", path.data(), size);
    path.resize(n < size ? n : 0);
  }
  std::wstring_view rest = path;
  while (!rest.empty()) {
    const std::size_t end = rest.find(L';');
    std::wstring_view dir = rest.substr(0, end);
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (!isAbsolute(dir)) continue;
    std::wstring candidate(dir);
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += kProgramFile;
    if (isFile(candidate)) return candidate;
  }
  return base::errorf("%q not found on the search path", kProgram);
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged. Arguments without blanks or quotes stay as they are; this
// matters because rundll32 hands the rest of its command line to the entry
// point as raw text.
std::wstring quoteArg(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Doubled so the closing quote stays a quote.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  out += L'"';
  return out;
}

UniqueHandle openNul(DWORD access) {
  // Inheritable, so the child can receive it; the handle list below keeps
  // every other inheritable handle of the plug-in out of the child.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.bInheritHandle = TRUE;
  HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// Waits until the program ends or ctx does, then closes the process handle:
// on Windows that is all that is owed to a started program.
void waitForExit(const base::Context& ctx, HANDLE process) {
  const UniqueHandle owned(process);
  const UniqueHandle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended) return;
  // Goes before the event's handle is closed.
  const base::Subscription onEnd = ctx.onEnd([h = ended.get()] { SetEvent(h); });
  HANDLE both[2] = {process, ended.get()};
  WaitForMultipleObjects(2, both, FALSE, INFINITE);
}

}  // namespace

base::Error launch(const std::string& address, base::TaskGroup& waits) {
  base::Result<std::wstring> program = lookPath();
  if (!program.ok()) return program.error();
  // The address has been normalised and escaped, so this fails only for
  // bytes that no URL parser lets through.
  base::Result<std::wstring> wideAddress = base::toWide(address);
  if (!wideAddress.ok()) return base::errorf("address: %w", wideAddress.error());

  // The plug-in's own streams carry the host's messages; the child gets the
  // null device for all three.
  UniqueHandle nulIn = openNul(GENERIC_READ);
  if (!nulIn) return systemError("open null device for", GetLastError());
  UniqueHandle nulOut = openNul(GENERIC_WRITE);
  if (!nulOut) return systemError("open null device for", GetLastError());

  SIZE_T listSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listBuf(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize)) return systemError("start", GetLastError());
  base::Defer freeList([list] { DeleteProcThreadAttributeList(list); });
  HANDLE inherit[2] = {nulIn.get(), nulOut.get()};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof(inherit), nullptr,
                                 nullptr)) {
    return systemError("start", GetLastError());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.get();
  si.StartupInfo.hStdOutput = nulOut.get();
  si.StartupInfo.hStdError = nulOut.get();
  si.lpAttributeList = list;

  // CreateProcessW may write into the command line, so it must be a buffer
  // of our own.
  std::wstring commandLine = quoteArg(*program) + L" " + kEntry + L" " + quoteArg(*wideAddress);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return systemError("start", GetLastError());
  }
  CloseHandle(pi.hThread);
  UniqueHandle process(pi.hProcess);
  if (!waits.go([h = process.get()](const base::Context& ctx) { waitForExit(ctx, h); })) {
    process.release();  // the task closes it
  }
  // Without a task, closing the handle here is all that is owed.
  return {};
}

}  // namespace browser
