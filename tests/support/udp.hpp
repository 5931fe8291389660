// UDP peers for tests on loopback: a socket of either family, and a server that answers every
// packet in a way the test chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace skeintest {

using namespace std::chrono_literals;

// A UDP socket bound to a free port of a loopback address (IPv6 when `ip` holds a colon).
class UdpSocket {
 public:
  explicit UdpSocket(const std::string& ip = "127.0.0.1");
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int port() const;
  const std::string& ip() const { return ip_; }
  void sendTo(int port, const std::string& bytes);
  void sendTo(const std::string& ip, int port, const std::string& bytes);
  // One packet within the limit, and the port it came from.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 3s, int* fromPort = nullptr);

 private:
  std::string ip_;
  int fd_;
};

// A DNS-style answer: the query with the response bit of its flags set.
std::string answerTo(std::string query);
// A DNS query of the usual shape: id, flags, one question for example.com A.
std::string dnsQuery(int id);

// A UDP server on a loopback address that answers every packet DNS-style, and counts them.
class UdpAnswerer {
 public:
  enum class Style {
    once,       // one answer to each packet
    twice,      // two answers to each packet
    elsewhere,  // one answer, sent from another port
    silent,     // no answer
  };
  explicit UdpAnswerer(Style style = Style::once, const std::string& ip = "127.0.0.1");
  ~UdpAnswerer();
  int port() const { return socket_.port(); }
  int received() const { return received_.load(); }
  // The port the last packet came from.
  int lastSender() const { return lastSender_.load(); }

 private:
  void serve();
  Style style_;
  UdpSocket socket_;
  UdpSocket other_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::atomic<int> lastSender_{0};
  std::thread thread_;
};

}  // namespace skeintest
