// Linux: XDG folders for data, the per-user runtime folder for named objects.
#include "platform/folders.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"

namespace platform {

namespace {

bool IsAbsolute(const std::optional<std::string>& path) { return path && !path->empty() && (*path)[0] == '/'; }

// A folder the hub may keep its locks in: a real folder (no link) of this user, closed to others.
bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> LocalDataFolder() {
  auto state = EnvironmentVariable("XDG_STATE_HOME");
  if (IsAbsolute(state)) return *state + "/Zelmora";
  auto home = EnvironmentVariable("HOME");
  if (IsAbsolute(home)) return *home + "/.local/state/Zelmora";
  return std::nullopt;
}

std::optional<std::string> RuntimeFolder() {
  std::string base;
  auto runtime = EnvironmentVariable("XDG_RUNTIME_DIR");
  struct stat st {};
  std::string userRun = "/run/user/" + std::to_string(::getuid());
  if (IsAbsolute(runtime)) {
    base = *runtime + "/Zelmora";
  } else if (::stat(userRun.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    base = userRun + "/Zelmora";
  } else {
    base = "/tmp/Zelmora-" + std::to_string(::getuid());
  }
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    if (!CreateFolders(base)) return std::nullopt;
  }
  if (!IsPrivateFolder(base)) return std::nullopt;
  return base;
}

bool CreateFolders(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FileNamePart(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '%') out += "%25";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return out;
}

}  // namespace platform
