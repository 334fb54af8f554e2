/*
 * Runs a small poll loop on its own thread over one listening socket and its clients. The
 * constructor sets up the socket and starts the thread; the loop accepts, collects what clients
 * send and writes the reply as far as each socket takes it. The destructor raises the stop flag
 * and waits for the loop. Received text is shared under a mutex, the flag and the counter are
 * atomics.
 */
#include "tests/support/stalling_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <vector>

namespace reelsift::testing {

StallingServer::StallingServer(std::string reply, bool wait_for_request,
                               std::chrono::seconds lifetime)
    : reply_(std::move(reply)), wait_for_request_(wait_for_request) {
  // A client that hangs up must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below reads back which.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket set up above; after a failed setup
  // there is no thread.
  thread_ = std::thread(&StallingServer::Serve, this, std::chrono::steady_clock::now() + lifetime);
}

StallingServer::~StallingServer() {
  stop_ = true;
  // Joined before the close below, as the loop still polls that descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string StallingServer::HttpURL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string StallingServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void StallingServer::Serve(std::chrono::steady_clock::time_point until) {
  struct Client {
    int fd;
    size_t sent = 0;
    bool replying = false;
    bool gone = false;
  };
  std::vector<Client> clients;
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Client& c : clients) {
      short events = POLLIN;
      // Asked for only while reply bytes remain: an idle socket is nearly always writable, so poll
      // would return at once and the loop would spin.
      if (c.replying && c.sent < reply_.size()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
    }
    // Short slices, so that stop_ is seen soon.
    if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ++accepted_;
        clients.push_back({fd, 0, !wait_for_request_});
      }
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      // A client accepted in this round has no poll entry yet: with two polled clients fds holds 3
      // entries, the newcomer has index 2, and fds[3] does not exist, so it gets 0.
      const short revents = fds.size() > i + 1 ? fds[i + 1].revents : 0;
      if (revents & POLLIN) {
        char buf[4096];
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          received_.append(buf, static_cast<size_t>(n));
          c.replying = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.gone = true;
        }
      }
      if (revents & (POLLHUP | POLLERR)) c.gone = true;
      if (c.replying && c.sent < reply_.size() && (revents & POLLOUT)) {
        ssize_t n = write(c.fd, reply_.data() + c.sent, reply_.size() - c.sent);
        // A write may take only part: after 4000 of 10000 bytes the next one starts at offset
        // 4000.
        if (n > 0) c.sent += static_cast<size_t>(n);
      }
    }
    // The client hung up: nothing more to do for it.
    std::erase_if(clients, [](const Client& c) {
      if (c.gone) close(c.fd);
      return c.gone;
    });
  }
  for (const Client& c : clients) close(c.fd);
}

}  // namespace reelsift::testing
