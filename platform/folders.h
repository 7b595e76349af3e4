// Where the hub keeps its files and its cross-process objects on this system.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The user's folder of local application data for the maker (trace file, catalog cache),
// not created here; nothing when it cannot be composed.
std::optional<std::string> LocalDataFolder();

// The local data folder, created when missing, when only this user can change what is in it: a
// folder (no link) of this user that no other user may write to. Nothing otherwise; when refused
// and refusal is given, it gets the folder and why ("<folder>: it belongs to another user"). For
// files the hub reads back and trusts (the catalog cache).
std::optional<std::string> PrivateLocalDataFolder(std::string* refusal = nullptr);

// The user's private runtime folder of the maker for named locks and the hub group,
// created when missing; nothing when it is missing and cannot be made, or is not safe
// (not a folder of this user, or open to others). When refused and refusal is given, it gets the
// folder and why ("<folder>: it is a symbolic link").
std::optional<std::string> RuntimeFolder(std::string* refusal = nullptr);

// The folders where the desktop's programs look for shared data such as themed icons, the user's
// own first; none on a system without them.
std::vector<std::string> SharedDataFolders();

// Creates a folder and its missing parents (new folders are private to the user).
// True when the folder exists afterwards.
bool CreateFolders(const std::string& path);

// Makes a name (a group, a lock) safe to use as one component of a file name.
std::string FileNamePart(const std::string& name);

// The separator of path components.
#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

}  // namespace platform
