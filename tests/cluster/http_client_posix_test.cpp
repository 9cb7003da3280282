// The native HTTP backend against a server on a loopback port that counts
// the connections it accepts: the requests of one process share kept
// connections, and a kept connection that the server closed (a restart), or
// one closed with a request unanswered, is made again for the same request.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/http_client.h"

namespace orbilet {
namespace {

// Answers every POST with 200 and `{"n":K}`, K the requests answered so far,
// keeping each connection open for the next request.
class CountingServer {
 public:
  CountingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~CountingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    dropConnections();
    for (std::thread& thread : serving_) thread.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v3/kv/txn"; }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Closes every open connection, as a member that restarts does.
  void dropConnections() {
    std::lock_guard lock(mutex_);
    for (int connection : open_) ::shutdown(connection, SHUT_RDWR);
  }
  // The next request read is not answered: its connection is closed.
  void dropNextRequest() {
    std::lock_guard lock(mutex_);
    dropNext_ = true;
  }

 private:
  void accept() {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::lock_guard lock(mutex_);
      ++accepted_;
      open_.push_back(connection);
      serving_.emplace_back([this, connection] { serve(connection); });
    }
  }

  void serve(int connection) {
    std::string data;
    for (;;) {
      std::size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(connection, data)) return close(connection);
      }
      const std::size_t lengthAt = data.find("Content-Length: ");
      const std::size_t length = lengthAt < end ? std::stoul(data.substr(lengthAt + 16)) : 0;
      while (data.size() < end + 4 + length) {
        if (!readMore(connection, data)) return close(connection);
      }
      data.erase(0, end + 4 + length);
      std::string body;
      bool drop;
      {
        std::lock_guard lock(mutex_);
        drop = std::exchange(dropNext_, false);
        if (!drop) body = "{\"n\":" + std::to_string(++answered_) + "}";
      }
      if (drop) return close(connection);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
      if (::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        return close(connection);
      }
    }
  }

  static bool readMore(int connection, std::string& data) {
    char buffer[4096];
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  void close(int connection) {
    std::lock_guard lock(mutex_);
    std::erase(open_, connection);
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  int accepted_ = 0;
  int answered_ = 0;
  bool dropNext_ = false;
  std::vector<int> open_;
  std::vector<std::thread> serving_;
};

std::string posted(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.body = R"({"compare":[]})";
  Expected<HttpResponse> answer = postJson(request);
  if (!answer) return "error: " + answer.error().text();
  return std::to_string(answer->status) + " " + answer->body;
}

TEST(HttpClient, RequestsShareAKeptConnectionMadeAgainWhenClosed) {
  CountingServer server;
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(posted(server.url()), "200 {\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(server.accepted(), 1);

  // A restart closes the kept connection: the next request makes another.
  server.dropConnections();
  EXPECT_EQ(posted(server.url()), "200 {\"n\":6}");
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(posted(server.url()), "200 {\"n\":7}");
  EXPECT_EQ(server.accepted(), 2);

  // Closed with the request read and unanswered: sent again on a new one.
  server.dropNextRequest();
  EXPECT_EQ(posted(server.url()), "200 {\"n\":8}");
  EXPECT_EQ(server.accepted(), 3);
}

// Requests from several threads at once take a connection each, and the
// next round finds them kept.
TEST(HttpClient, ThreadsAtOnceKeepTheirConnections) {
  CountingServer server;
  constexpr int threads = 4;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> posting;
    std::vector<std::string> answers(threads);
    for (int i = 0; i < threads; ++i) posting.emplace_back([&, i] { answers[i] = posted(server.url()); });
    for (std::thread& thread : posting) thread.join();
    for (const std::string& answer : answers) EXPECT_TRUE(answer.starts_with("200 {\"n\":")) << answer;
  }
  EXPECT_GE(server.accepted(), 1);
  EXPECT_LE(server.accepted(), threads);
}

}  // namespace
}  // namespace orbilet
