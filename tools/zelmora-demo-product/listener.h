// The demo product's AI listener: a small HTTP/1.1 server on 127.0.0.1 that answers each request
// on a connection of its own (one request per connection, as the hub makes them).
//
// Thread contract: Listen and Start run on the main thread; every connection is served on a thread
// of its own, taken from the threads that finished one before (a new one when none is free), so
// that a burst of connections does not wait for threads to be made. workLock_ guards the queue of
// accepted connections and the count of free threads; requestLogLock_ serialises the lines of the
// request log.
#pragma once
#include <cpprest/json.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  bool never = false;  // a busy instance takes the request and never answers it
};

class DemoListener {
 public:
  explicit DemoListener(DemoOptions options);
  // Binds and listens on the port (0: any free port); the port listened on. Throws on failure.
  int Listen(int port);
  // Accepts connections on a thread of its own until the process ends.
  void Start();
  // The answer to one request, as the product gives it (delays included).
  HttpAnswer Answer(const HttpRequest& request);

 private:
  void AcceptConnections();
  void HandOver(int fd);
  void ServeConnections();
  void ServeConnection(int fd);
  void LogRequest(const HttpRequest& request);
  web::json::value AnswerRpc(int slot, const std::string& instanceName, const web::json::value& request);
  web::json::value ToolListPage(const web::json::value& request) const;
  web::json::value DiscoverResult(int slot);
  int SlotOfPath(const std::string& path) const;

  DemoOptions options_;
  int listenFd_ = -1;
  std::mutex workLock_;
  std::condition_variable workArrived_;
  std::deque<int> accepted_;
  size_t freeThreads_ = 0;
  std::mutex requestLogLock_;
};
