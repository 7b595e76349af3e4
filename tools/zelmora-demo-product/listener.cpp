// The demo product's AI listener over plain sockets.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "product_tools.h"
#include "trace/text.h"

using web::json::value;

namespace {

// ReadRequest tests this cap before each recv while the blank line is still missing, so the buffer
// can pass it by at most one chunk of 8192 bytes. A head whose end arrives in that last chunk is
// still accepted.
constexpr size_t kMaxHeaderBytes = 65536;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr const char* kProductVersion = "24.1.0";

const char* const kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n";

// Header names are compared byte by byte, and the casts are needed because tolower is undefined
// for a negative char, which bytes above 127 can be.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Strips spaces and tabs only, the padding HTTP allows around a field value. Text made of nothing
// else comes back empty.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

// send may take only part of the bytes, so the loop goes on from the first unsent one and retries
// when a signal interrupts it. MSG_NOSIGNAL turns a write to a closed peer into an error return
// instead of a SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one request; false when the peer closed or sent something that is not HTTP.
bool ReadRequest(int fd, HttpRequest& request) {
  std::string buffer;
  size_t headerEnd;
  char chunk[8192];
  while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kMaxHeaderBytes) return false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buffer.substr(0, headerEnd);
  // Bytes that came in the same chunks as the head already belong to the body; the later loop
  // reads only what is still missing.
  request.body = buffer.substr(headerEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  // The path is what lies between the first and the last space, so "POST /a b HTTP/1.1" gives "/a
  // b". With a single space both searches find the same position and the request is refused.
  size_t space1 = requestLine.find(' '), space2 = requestLine.rfind(' ');
  if (space1 == std::string::npos || space2 == space1) return false;
  request.method = requestLine.substr(0, space1);
  request.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
  size_t contentLength = 0;
  // lineEnd is npos from the start when the head is a request line alone, and the loop is then
  // skipped. It is moved to the next line end before the colon test, so a line without a colon is
  // passed over without stalling the loop.
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), fieldValue = Trim(line.substr(colon + 1));
    // When the field is repeated the last one counts, and a value with no leading digits gives 0,
    // which means no body.
    if (EqualIgnoringCase(name, "Content-Length")) contentLength = std::strtoull(fieldValue.c_str(), nullptr, 10);
    request.headers.emplace_back(name, fieldValue);
  }
  // Tested before the body loop, so an oversized announcement is refused without buffering the
  // rest of it.
  if (contentLength > kMaxBodyBytes) return false;
  while (request.body.size() < contentLength) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    request.body.append(chunk, static_cast<size_t>(n));
  }
  // At least contentLength bytes are here by now, so this only cuts: bytes past the announced
  // length are dropped, since a connection carries one request.
  request.body.resize(contentLength);
  return true;
}

HttpAnswer JsonAnswer(int status, const value& body) { return {status, "application/json", wire::SerializeJson(body)}; }

// The most connections the system lets wait for accept: a hub's discovery opens 20 per product at
// once, 220 when every product shares the port, and a connection dropped from a full queue waits
// a whole second for its retransmission.
int MaxListenBacklog() {
  int backlog = 0;
  if (FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
    if (std::fscanf(file, "%d", &backlog) != 1) backlog = 0;
    std::fclose(file);
  }
  // Without a readable positive limit from the system the compile-time constant stands in.
  return backlog > 0 ? backlog : SOMAXCONN;
}

HttpAnswer NotFound() { return {404, "text/html; charset=utf-8", kNotFoundPage}; }

}  // namespace

DemoListener::DemoListener(DemoOptions options) : options_(std::move(options)) {}

// Must run before Start, whose thread accepts on listenFd_. Each failing step throws with the
// system's reason, which main prints before it exits with 1.
int DemoListener::Listen(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // This side closes its connections first, which can leave them in TIME_WAIT; without
  // SO_REUSEADDR a quick restart on the same port could then fail to bind.
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  if (::listen(listenFd_, MaxListenBacklog()) != 0)
    throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  // With port 0 the system picks the port at bind time, so the real number has to be read back for
  // main's "ready" line.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The detached thread keeps using this object, so the listener must live until the process ends;
// main ensures that by leaving through _exit.
void DemoListener::Start() {
  std::thread([this] { AcceptConnections(); }).detach();
}

void DemoListener::AcceptConnections() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These failures concern one connection or a passing shortage, so accepting goes on. When
      // descriptors have run out, the waiting connection stays queued and accept would fail again
      // at once; the 50 ms pause keeps the loop from spinning.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    HandOver(fd);
  }
}

void DemoListener::HandOver(int fd) {
  {
    std::lock_guard<std::mutex> hold(workLock_);
    accepted_.push_back(fd);
    // Compares free threads with all queued connections, not just this one, because a woken thread
    // counts as free until it has taken its work. With one free thread and one connection already
    // queued for it, a second arrival makes the queue 2, and 1 >= 2 fails, so a new thread is
    // started.
    if (freeThreads_ >= accepted_.size()) {
      workArrived_.notify_one();
      return;
    }
  }
  // Every thread is serving (a busy slot holds its thread for as long as its caller waits).
  try {
    std::thread([this] { ServeConnections(); }).detach();
  } catch (const std::system_error&) {
    // No thread now: the connection waits for the next thread that finishes.
  }
}

// A thread never ends after serving; it comes back here and counts as free again. A new thread
// takes the oldest queued connection, which need not be the one it was started for.
void DemoListener::ServeConnections() {
  for (;;) {
    int fd;
    {
      std::unique_lock<std::mutex> hold(workLock_);
      ++freeThreads_;
      // The condition is tested before sleeping, so work queued before this thread got here is
      // taken without any notification.
      workArrived_.wait(hold, [this] { return !accepted_.empty(); });
      --freeThreads_;
      fd = accepted_.front();
      accepted_.pop_front();
    }
    // Runs with workLock_ released, so a delayed or busy slot holds up only its own thread.
    ServeConnection(fd);
  }
}

void DemoListener::ServeConnection(int fd) {
  HttpRequest request;
  if (ReadRequest(fd, request)) {
    // Logged before the answer is worked out, so requests to busy slots and those answered late
    // are in the log as well.
    LogRequest(request);
    HttpAnswer answer = Answer(request);
    if (answer.never) {
      // Busy: the connection stays open, unanswered, until the caller gives up.
      char sink[1024];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
    } else {
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + StatusText(answer.status) + "\r\n";
      if (!answer.contentType.empty()) head += "Content-Type: " + answer.contentType + "\r\n";
      // The length is counted in bytes of the body, and the close header tells the caller not to
      // send a second request on this connection.
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
      SendAll(fd, head + answer.body);
      ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
}

void DemoListener::LogRequest(const HttpRequest& request) {
  if (options_.requestLog.empty()) return;
  auto line = value::object();
  // JSON text has to be UTF-8 while a request may carry any bytes, so each string passes through
  // RepairUtf8 first.
  line["method"] = value::string(text::RepairUtf8(request.method));
  line["path"] = value::string(text::RepairUtf8(request.path));
  auto headers = value::object();
  for (const auto& [name, fieldValue] : request.headers) {
    std::string key = text::RepairUtf8(name);
    std::string text = text::RepairUtf8(fieldValue);
    // A repeated header is kept as the comma-joined list HTTP makes of it.
    if (headers.has_field(key)) text = headers.at(key).as_string() + ", " + text;
    headers[key] = value::string(text);
  }
  line["headers"] = headers;
  line["body"] = value::string(text::RepairUtf8(request.body));
  std::string bytes = wire::SerializeJson(line) + "\n";
  std::lock_guard<std::mutex> guard(requestLogLock_);
  // Opened anew for every request, so a log file moved away between requests is simply created
  // again, readable and writable by its owner only.
  int fd = ::open(options_.requestLog.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so that lines of concurrent requests never mix.
  ssize_t written = ::write(fd, bytes.data(), bytes.size());
  (void)written;
  ::close(fd);
}

// Accepts the instance name with or without the final slash and nothing after it. 0 can mean "no
// such slot" because the command line admits slots from 1 up.
int DemoListener::SlotOfPath(const std::string& path) const {
  for (int slot : options_.slots) {
    std::string name = InstanceName(*options_.product, slot);
    if (path == "/" + name + "/" || path == "/" + name) return slot;
  }
  return 0;
}

// The order of checks matters: an unknown path or a method other than POST gets the 404 page, and
// a busy slot goes silent before its body is parsed, so even malformed JSON gets no error there.
HttpAnswer DemoListener::Answer(const HttpRequest& request) {
  int slot = SlotOfPath(request.path);
  if (request.method != "POST" || slot == 0) return NotFound();
  if (options_.busy.count(slot) != 0) return {200, {}, {}, true};
  value rpc;
  try {
    rpc = wire::ParseJson(request.body);
  } catch (const wire::JsonError&) {
    return JsonAnswer(400, MakeError(value::null(), -32700, "Parse error"));
  }
  // JSON that is not an object ends here too, while an object whose id is null still counts as a
  // request and is answered.
  if (!rpc.is_object() || !rpc.has_field("id")) return {202, {}, {}};  // a notification: nothing to answer
  return JsonAnswer(200, AnswerRpc(slot, InstanceName(*options_.product, slot), rpc));
}

value DemoListener::DiscoverResult(int slot) {
  auto serverInfo = value::object();
  serverInfo["name"] = value::string(options_.product->displayName);
  serverInfo["version"] = value::string(kProductVersion);
  serverInfo["pid"] = value::number(static_cast<int64_t>(options_.pid ? *options_.pid : ::getpid()));
  auto label = options_.labels.find(slot);
  if (label != options_.labels.end()) serverInfo["label"] = value::string(label->second);
  auto meta = value::object();
  meta["io.modelcontextprotocol/serverInfo"] = serverInfo;
  auto result = value::object();
  result["_meta"] = meta;
  return result;
}

// Every tool, or with a page size the page the request's cursor (the index of its first tool)
// names, and the cursor of the next while one follows.
value DemoListener::ToolListPage(const value& request) const {
  value tools = ProductTools(*options_.product);
  auto result = value::object();
  if (options_.toolsPageSize <= 0) {
    result["tools"] = tools;
    return result;
  }
  const value* params = ObjectMember(request, "params");
  const value* cursor = params != nullptr ? StringMember(*params, "cursor") : nullptr;
  // With 5 tools and a page size of 2, no cursor gives tools 0 and 1 and nextCursor "2", "2" gives
  // tools 2 and 3 and "4", and "4" gives the last tool with no nextCursor. A cursor without
  // leading digits starts at 0.
  size_t first = cursor != nullptr ? std::strtoul(cursor->as_string().c_str(), nullptr, 10) : 0;
  size_t end = std::min(tools.size(), first + static_cast<size_t>(options_.toolsPageSize));
  auto page = value::array();
  // Assigning at the index equal to the current size makes the array grow by one element.
  for (size_t i = first; i < end; ++i) page[page.size()] = tools.at(i);
  result["tools"] = page;
  if (end < tools.size()) result["nextCursor"] = value::string(std::to_string(end));
  return result;
}

// Relies on Answer having checked that the request is an object with an id; at would throw
// otherwise.
value DemoListener::AnswerRpc(int slot, const std::string& instanceName, const value& request) {
  const value& id = request.at("id");
  const auto* method = StringMember(request, "method");
  if (method == nullptr) return MakeError(id, -32600, "Invalid Request");
  const std::string& name = method->as_string();
  if (name == "server/discover") {
    // The delay comes before the error lookup, so a slot set to fail answers just as late as a
    // healthy one.
    if (options_.discoverDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.discoverDelayMs));
    auto error = options_.errors.find(slot);
    if (error != options_.errors.end()) return MakeError(id, -32000, error->second);
    return MakeResult(id, DiscoverResult(slot));
  }
  if (name == "ping") return MakeResult(id, value::object());
  if (name == "tools/list") return MakeResult(id, ToolListPage(request));
  if (name == "tools/call") {
    // Sleeps before the parameters are checked, so a call refused for lacking a name is delayed
    // too.
    if (options_.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    const value* params = ObjectMember(request, "params");
    const value* tool = params != nullptr ? StringMember(*params, "name") : nullptr;
    if (tool == nullptr) return MakeError(id, -32602, "Invalid params: tools/call needs a name");
    // params cannot be null here, since a tool name was found inside it.
    const value* arguments = ObjectMember(*params, "arguments");
    return MakeResult(id, CallProductTool(*options_.product, instanceName, tool->as_string(),
                                          arguments != nullptr ? *arguments : value::object()));
  }
  return MakeError(id, -32601, "Method not found");
}
