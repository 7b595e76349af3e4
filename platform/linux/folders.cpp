// Linux: XDG folders for data, the per-user runtime folder for named objects.
#include "platform/folders.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"

namespace platform {

namespace {

// Works out where shared data, the program's own state and its runtime objects live, from the XDG
// variables with fixed fallbacks; an empty or relative value counts as unset. SharedDataFolders
// and LocalDataFolder only compose paths, while RuntimeFolder also creates its folder, with
// CreateFolders when parents are missing, and returns it only after WhyNotPrivateFolder finds no
// objection.
bool IsAbsolute(const std::optional<std::string>& path) { return path && !path->empty() && (*path)[0] == '/'; }

// Whether a folder is a real folder (no link) of this user with none of the permissions in
// `closed` for others: empty when it is, else why not.
std::string WhyNotFolderOfThisUser(const std::string& path, mode_t closed) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "it cannot be examined";
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::getuid()) return "it belongs to another user";
  if ((st.st_mode & closed) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("it is open to other users (mode ") + mode + ")";
  }
  return {};
}

// A folder the hub may keep its locks in: closed to others altogether.
std::string WhyNotPrivateFolder(const std::string& path) { return WhyNotFolderOfThisUser(path, 077); }

// A folder whose files the hub may trust: others may look, but not add, replace or remove.
std::string WhyNotTrustedFolder(const std::string& path) { return WhyNotFolderOfThisUser(path, 022); }

}  // namespace

// The user's own folder comes first, then the system ones in listed order; nothing checks that
// they exist.
std::vector<std::string> SharedDataFolders() {
  std::vector<std::string> folders;
  auto home = EnvironmentVariable("HOME");
  auto dataHome = EnvironmentVariable("XDG_DATA_HOME");
  if (IsAbsolute(dataHome)) folders.push_back(*dataHome);
  else if (IsAbsolute(home)) folders.push_back(*home + "/.local/share");
  auto dirs = EnvironmentVariable("XDG_DATA_DIRS");
  std::string list = dirs && !dirs->empty() ? *dirs : "/usr/local/share:/usr/share";
  size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6 and stops beyond the size of 5; an empty entry is passed over.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string folder = list.substr(start, end - start);
    // Relative entries have no meaning there and are skipped, as desktop programs do.
    if (!folder.empty() && folder[0] == '/') {
      while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      folders.push_back(folder);
    }
    start = end + 1;
  }
  return folders;
}

std::optional<std::string> LocalDataFolder() {
  auto state = EnvironmentVariable("XDG_STATE_HOME");
  if (IsAbsolute(state)) return *state + "/Zelmora";
  auto home = EnvironmentVariable("HOME");
  if (IsAbsolute(home)) return *home + "/.local/state/Zelmora";
  return std::nullopt;
}

std::optional<std::string> PrivateLocalDataFolder(std::string* refusal) {
  auto folder = LocalDataFolder();
  if (!folder) {
    if (refusal != nullptr) *refusal = "no folder can be composed (neither XDG_STATE_HOME nor HOME is set)";
    return std::nullopt;
  }
  CreateFolders(*folder);
  std::string why = WhyNotTrustedFolder(*folder);
  if (!why.empty()) {
    if (refusal != nullptr) *refusal = *folder + ": " + why;
    return std::nullopt;
  }
  return folder;
}

// When the result is empty, refusal, if given, says which folder was rejected and why; on success
// it is left untouched.
std::optional<std::string> RuntimeFolder(std::string* refusal) {
  std::string base;
  auto runtime = EnvironmentVariable("XDG_RUNTIME_DIR");
  struct stat st {};
  std::string userRun = "/run/user/" + std::to_string(::getuid());
  if (IsAbsolute(runtime)) {
    base = *runtime + "/Zelmora";
  } else if (::stat(userRun.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    base = userRun + "/Zelmora";
  } else {
    // /tmp is shared by all users, so the user id keeps their folders apart.
    base = "/tmp/Zelmora-" + std::to_string(::getuid());
  }
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    if (!CreateFolders(base)) {
      if (refusal != nullptr) *refusal = base + ": it cannot be created";
      return std::nullopt;
    }
  }
  // Checked even after EEXIST, since what already stands there may be a link, a file or another
  // user's folder.
  std::string why = WhyNotPrivateFolder(base);
  if (!why.empty()) {
    if (refusal != nullptr) *refusal = base + ": " + why;
    return std::nullopt;
  }
  return base;
}

// For "/a/b/c" it makes "/a", "/a/b" and "/a/b/c" in turn; searching from index 1 skips the root
// slash.
bool CreateFolders(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // mkdir also reports EEXIST for a plain file, so the end result is examined once more.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// '%' is escaped too, so different names stay different: "a/b" becomes "a%2Fb" and "a%2Fb" becomes
// "a%252Fb".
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
