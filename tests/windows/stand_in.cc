// A stand-in browser (or rundll32) for the Windows tests: records how it
// was started into "<its own path>.txt" and exits. First line: the whole
// command line; then one line per argument after the program name.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain() {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, 32768 - 5);
  if (n == 0) return 1;
  lstrcatW(self, L".txt");
  std::string record = utf8(GetCommandLineW()) + "\n";
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 1; argv && i < count; ++i) record += utf8(argv[i]) + "\n";
  // Written under another name first, so the test never reads half a file.
  std::wstring partial = std::wstring(self) + L".part";
  HANDLE f = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(f, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
  CloseHandle(f);
  return MoveFileExW(partial.c_str(), self, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
