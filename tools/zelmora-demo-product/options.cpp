// Reading the demo product's command line; every mistake is a usage error naming the argument.
#include "options.h"

#include <cstdlib>

// main prints this on standard output for --help and on standard error after a UsageError. The
// slot range and defaults it quotes are enforced in ParseDemoOptions and its helpers, so text and
// code have to change together.
const char* const kDemoUsage =
    "usage: zelmora-demo-product --product <id> [--port N] [--slot N]... [--label N=TEXT]... [--busy N]...\n"
    "                            [--error N=MESSAGE]... [--delay-ms MS] [--discover-delay-ms MS]\n"
    "                            [--tools-page-size N] [--pid P] [--log-requests FILE]\n"
    "  --product ID        the product whose AI listener is played (tessavo, dovrin, felmot, ... rostel)\n"
    "  --port N            port on 127.0.0.1 (0: any free port); default: ZELMORAMCPHUB_PORT, else the\n"
    "                      product's AIListenerPort setting, else 33380\n"
    "  --slot N            an instance slot served (1..20), repeatable; default 1\n"
    "  --label N=TEXT      the label slot N reports (serves slot N)\n"
    "  --busy N            slot N takes every request and never answers (serves slot N)\n"
    "  --error N=MESSAGE   slot N answers server/discover with a JSON-RPC error (serves slot N)\n"
    "  --delay-ms MS       every tools/call answer comes MS milliseconds late\n"
    "  --discover-delay-ms MS  every server/discover answer comes MS milliseconds late\n"
    "  --tools-page-size N tools/list answers N tools a page, naming the next page in nextCursor\n"
    "  --pid P             the process id reported; default its own\n"
    "  --log-requests FILE appends one JSON line per request: method, path, headers, body\n"
    "Prints \"ready <port>\" once it listens; ends on SIGTERM or SIGINT, or when standard input (a pipe) closes.\n";

namespace {

// Returns a value within low and high, both included, or throws a UsageError that names the
// option. The callers' casts to int rely on those bounds.
long long ParseNumber(const std::string& option, const std::string& text, long long low, long long high) {
  if (text.empty()) throw UsageError(option + " needs a number");
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // Parsing must have stopped at the end of the text: "12x" stops at the x and "abc" at its first
  // letter, so both are refused. A number too big for long long is clamped by strtoll to its
  // limit, which lies outside every range used here and so fails the range test.
  if (*end != '\0' || value < low || value > high)
    throw UsageError(option + ": '" + text + "' is not a number from " + std::to_string(low) + " to " +
                     std::to_string(high));
  return value;
}

int ParseSlot(const std::string& option, const std::string& text) {
  return static_cast<int>(ParseNumber(option, text, 1, kInstanceSlots));
}

// "N=TEXT": the slot and the text after the first '='.
std::pair<int, std::string> ParseSlotText(const std::string& option, const std::string& text) {
  auto equals = text.find('=');
  if (equals == std::string::npos) throw UsageError(option + " needs N=TEXT");
  // Only the first '=' divides, so "3=a=b" is slot 3 with text "a=b" and "3=" is slot 3 with empty
  // text. "=x" fails in ParseNumber as a missing number.
  return {ParseSlot(option, text.substr(0, equals)), text.substr(equals + 1)};
}

}  // namespace

// Walks the arguments once, then checks what is required and fills in defaults, so options may
// come in any order. Repeated single values and repeated texts for one slot keep the last one
// given.
DemoOptions ParseDemoOptions(const std::vector<std::string>& args) {
  DemoOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Moves i onto the value, so the loop does not read it as an option afterwards. The value is
    // taken as it stands, even if it begins with dashes. option still refers to the argument
    // before it, which keeps the error messages right.
    auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(option + " needs a value");
      return args[++i];
    };
    if (option == "--product") {
      const std::string& id = next();
      options.product = FindProductById(id);
      if (options.product == nullptr) throw UsageError("--product: '" + id + "' is no product id");
    } else if (option == "--port") {
      options.port = static_cast<int>(ParseNumber(option, next(), 0, 65535));
    } else if (option == "--slot") {
      options.slots.insert(ParseSlot(option, next()));
    } else if (option == "--label") {
      auto [slot, label] = ParseSlotText(option, next());
      options.labels[slot] = label;
    } else if (option == "--busy") {
      options.busy.insert(ParseSlot(option, next()));
    } else if (option == "--error") {
      auto [slot, message] = ParseSlotText(option, next());
      options.errors[slot] = message;
    } else if (option == "--delay-ms") {
      options.delayMs = static_cast<int>(ParseNumber(option, next(), 0, 86400000));
    } else if (option == "--discover-delay-ms") {
      options.discoverDelayMs = static_cast<int>(ParseNumber(option, next(), 0, 86400000));
    } else if (option == "--tools-page-size") {
      // The minimum of 1 leaves 0 free to mean that no page size was given, which makes tools/list
      // answer with everything.
      options.toolsPageSize = static_cast<int>(ParseNumber(option, next(), 1, 1000));
    } else if (option == "--pid") {
      // The range spans both signed and unsigned 32-bit numbers, which is why the field is a long
      // long.
      options.pid = ParseNumber(option, next(), -2147483648LL, 4294967295LL);
    } else if (option == "--log-requests") {
      options.requestLog = next();
    } else {
      throw UsageError("unknown argument '" + option + "'");
    }
  }
  if (options.product == nullptr) throw UsageError("--product is required");
  // Done before the slots below are merged in, so "--busy 3" alone serves slots 1 and 3, while
  // "--slot 2 --busy 3" serves 2 and 3.
  if (options.slots.empty()) options.slots.insert(1);
  // A slot that is given a label, made busy or made to fail is a slot that runs.
  for (const auto& [slot, label] : options.labels) options.slots.insert(slot);
  // SlotOfPath looks only at the slots set, so without this merging a busy slot that was not also
  // given with --slot would answer 404 instead of staying silent.
  for (int slot : options.busy) options.slots.insert(slot);
  for (const auto& [slot, message] : options.errors) options.slots.insert(slot);
  return options;
}
