// Program identity, settings and the text services.
#include "trace/identity.h"

#include <cctype>
#include <climits>

#include "platform/process.h"
#include "platform/settings_store.h"
#include "trace/text.h"

#ifndef HUB_VERSION_TEXT
#define HUB_VERSION_TEXT "1.0.0.13"
#endif

const std::string& ProgramName() {
  static const std::string name = "ZelmoraMCPHub";
  return name;
}

const std::string& ProgramVersion() {
  static const std::string version = HUB_VERSION_TEXT;
  return version;
}

// The whole path, however long: the start line and the not-started-by-hand box show the path a
// user registers with the AI client, and a cut one would name a file that does not exist.
std::string ProgramPath() { return platform::ExecutablePath(); }

std::string ReadSetting(const std::string& valueName) {
  auto value = platform::ReadUserStringValue("Software\\Zelmora", valueName);
  // 1024 wide characters, terminator included, is all the Windows build can read.
  if (!value || text::Utf16Length(*value) >= 1024) return {};
  // A string value ends at its first terminator, as the registry's would.
  auto nul = value->find('\0');
  if (nul != std::string::npos) value->resize(nul);
  return *value;
}

std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) return std::string(format);
    char conversion = format[++i];
    if (conversion == '%') {
      out += '%';
    } else if (conversion == 's') {
      if (next == args.end()) return std::string(format);
      out.append(next->data(), next->size());
      ++next;
    } else {
      return std::string(format);
    }
  }
  return out;
}

std::string WidenText(std::string_view narrowText) {
  if (text::IsValidUtf8(narrowText)) return std::string(narrowText);
  return text::RepairUtf8(narrowText);
}

std::string ElapsedSuffix(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ", " + std::to_string(ms) + " ms";
}

std::string DecimalText(long long value) { return std::to_string(value); }

long long ParseLeadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}
