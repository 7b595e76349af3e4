// Windows: %LOCALAPPDATA%\Zelmora for the files, the session's own namespace of named objects
// ("Local\") for the locks.
#include "platform/folders.h"

#include <windows.h>

#include <cstdio>

#include "platform/windows/wide_text.h"

namespace platform {

std::optional<std::string> LocalDataFolder() {
  wchar_t buffer[MAX_PATH * 2] = {};
  DWORD units = ::ExpandEnvironmentStringsW(L"%LOCALAPPDATA%\\Zelmora", buffer, MAX_PATH * 2);
  if (units == 0 || units > MAX_PATH * 2) return std::nullopt;
  std::wstring folder(buffer);
  // An unset variable is left as it was written: the expansion failed.
  if (folder.find(L'%') != std::wstring::npos || folder.empty()) return std::nullopt;
  return windows::Narrow(folder);
}

// The user's profile folder is closed to other users by its own permissions, as the runtime
// namespace is: the folder is used as it is.
std::optional<std::string> PrivateLocalDataFolder(std::string* refusal) {
  auto folder = LocalDataFolder();
  if (!folder) {
    if (refusal != nullptr) *refusal = "no folder can be composed (%LOCALAPPDATA% is not set)";
    return std::nullopt;
  }
  CreateFolders(*folder);
  return folder;
}

// Named objects live in the logon session's namespace, which the system keeps private to the
// session: there is no folder to make or to check.
std::optional<std::string> RuntimeFolder(std::string*) { return std::string("Local"); }

// Windows has no shared icon themes: the icon comes from the executable's resources.
std::vector<std::string> SharedDataFolders() { return {}; }

bool CreateFolders(const std::string& path) {
  std::wstring wide = windows::Widen(path);
  if (wide.empty()) return false;
  DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Each prefix after the drive's root is made in turn; a prefix that cannot be made (a share's
  // root, a folder that exists but may not be listed) is passed, and the result alone counts.
  for (size_t at = wide.find_first_of(L"\\/", 3);; at = wide.find_first_of(L"\\/", at + 1)) {
    ::CreateDirectoryW(wide.substr(0, at).c_str(), nullptr);
    if (at == std::wstring::npos) break;
  }
  attributes = ::GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Every character that a Windows file name or an object name cannot hold, and '%' itself, is
// written as %XX: a name can never step into another folder or namespace.
std::string FileNamePart(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    bool escaped = u < 0x20 || c == '%' || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' ||
                   c == '<' || c == '>' || c == '|';
    if (!escaped) {
      out += c;
      continue;
    }
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", u);
    out += hex;
  }
  return out;
}

}  // namespace platform
