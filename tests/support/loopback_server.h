// Test support: peers on loopback for the hub's HTTP calls. LoopbackServer is a scripted HTTP
// listener that can misbehave (never answer, close mid-answer, answer slowly); ListeningSocket is
// a bare TCP socket, listening or only bound, on IPv4 or IPv6; DemoProduct runs the shipped demo
// product as a child process.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_request.h"
#include "support/subprocess.h"

namespace testsupport {

class LoopbackServer {
 public:
  // One accepted connection, handed to the handler with the request read from it.
  class Connection {
   public:
    Connection(int fd, LoopbackServer& server) : fd_(fd), server_(server) {}
    void Send(const std::string& bytes) { TrySend(bytes); }
    // Sends all bytes; false when the peer has gone (the connection was dropped).
    bool TrySend(const std::string& bytes);
    // Sends the bytes in pieces with a pause between them (stops early when the server stops).
    void SendSlowly(const std::string& bytes, size_t pieceSize, std::chrono::milliseconds pause);
    // Keeps the connection open and unanswered until the peer leaves or the server stops; true
    // when the peer left.
    bool HoldUntilStopped();
    // Relays bytes both ways between this connection and a new one to 127.0.0.1:port, as a
    // proxy's tunnel does, until either side closes or the server stops; false when that port
    // could not be reached.
    bool RelayTo(int port);

   private:
    int fd_;
    LoopbackServer& server_;
  };
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  // Listens on a free port that a product's listener port setting can name, on 127.0.0.1, or
  // with ipv6Only on ::1 alone (as a listener that localhost reaches only over IPv6). The port is
  // reserved as FreeListenerPort's are, and stays so after the server has stopped.
  explicit LoopbackServer(Handler handler, bool ipv6Only = false);
  ~LoopbackServer();  // stops listening, releases held connections, joins every thread
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;
  std::vector<ReceivedRequest> Requests();

  static std::string HttpResponse(int status, const std::string& contentType, const std::string& body);
  static Handler Answering(int status, const std::string& contentType, const std::string& body);
  static Handler NeverAnswering();

 private:
  void AcceptConnections();
  void Serve(int fd);
  bool Stopping();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::mutex lock_;  // guards requests_, threads_, stopping_
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

class ListeningSocket {
 public:
  enum class Family { IPv4, IPv6 };
  // Bound to the loopback address of the family on a free port; listening when listen is true.
  ListeningSocket(Family family, bool listen);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  int port() const { return port_; }
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A connected TCP client on loopback: its local port carries an established socket only.
class LoopbackClient {
 public:
  explicit LoopbackClient(int serverPort);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  int localPort() const { return localPort_; }

 private:
  int fd_ = -1;
  int localPort_ = 0;
};

// The demo product started with the arguments given after "--product <id>", on a free port.
class DemoProduct {
 public:
  DemoProduct(const std::string& productId, const std::vector<std::string>& arguments);
  int port() const { return port_; }
  Subprocess& process() { return *process_; }

 private:
  std::unique_ptr<Subprocess> process_;
  int port_ = 0;
};

std::string DemoProductBinary();

// A free TCP port on loopback in the range a product's listener port may take (1024..49151) and
// below the system's ephemeral ports, so that a setting can name it. Never the default 33380.
// The port stays reserved for this process: no LoopbackServer and no other FreeListenerPort, in
// this test process or in one running beside it, is given it again, so nothing listens there
// but what the test itself starts on it.
int FreeListenerPort();

}  // namespace testsupport
