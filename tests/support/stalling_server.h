#ifndef REELSIFT_TESTS_SUPPORT_STALLING_SERVER_H_
#define REELSIFT_TESTS_SUPPORT_STALLING_SERVER_H_

// A TCP server on 127.0.0.1 for testing what a client does when its input
// stops sending: it accepts connections, answers each with a fixed reply
// (possibly nothing at all), and then stays silent with the connection open.
// Everything it does is bounded: it stops by itself after `lifetime`, and at
// destruction at the latest, closing every connection.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace reelsift::testing {

class StallingServer {
 public:
  // `reply` is sent whole once the client has sent its first bytes (an HTTP
  // request, say) or at once when `wait_for_request` is false.
  explicit StallingServer(std::string reply, bool wait_for_request = true,
                          std::chrono::seconds lifetime = std::chrono::seconds(90));
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;
  ~StallingServer();

  // 0 when the server could not be set up.
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/PATH"
  std::string HttpURL(const std::string& path) const;

  // Everything clients sent, all connections together.
  std::string Received() const;
  int Accepted() const { return accepted_.load(); }

 private:
  void Serve(std::chrono::steady_clock::time_point until);

  std::string reply_;
  bool wait_for_request_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_STALLING_SERVER_H_
