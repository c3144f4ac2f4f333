#pragma once
// CDelayRelay: a TCP relay on the IPv4 loopback address that holds back every byte the target
// sends for a fixed delay before passing it on, so that each request and answer between a
// client and the target costs one delay more, as a server a few milliseconds away would. What
// the client sends goes through at once; what the target sends is queued with its arrival time
// and written out when the delay has passed, so the delay adds latency without cutting the
// bandwidth of long answers.
//
// Each accepted connection gets its own connection to the target and three threads: client to
// target, target to queue, queue to client. A side that closes closes the other. The relay
// listens on a free port of 127.0.0.1 and connects to 127.0.0.1 only.
//
// It counts round trips over all its connections: a client's bytes that follow an answer of the
// target passed on to that client (or are the first of its connection) begin one. Requests the
// client sends without waiting for an answer between them (a statement close before the next
// execution) are one round trip together.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace KORVAN::Bench {

class CDelayRelay {
 public:
  CDelayRelay(std::uint16_t targetPort, std::chrono::microseconds delay)
      : m_targetPort(targetPort),
        m_delay(delay),
        m_acceptor(m_io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    m_port = m_acceptor.local_endpoint().port();
    m_acceptThread = std::thread([this] { AcceptLoop(); });
  }
  ~CDelayRelay() {
    {
      const std::lock_guard<std::mutex> guard(m_lock);
      m_stopping = true;
      for (const std::shared_ptr<TLink>& link : m_links) link->Close();
    }
    // A blocking accept does not end when another thread closes the acceptor: a connection
    // wakes it, and it sees that the relay stops.
    {
      asio::ip::tcp::socket wake(m_io);
      asio::error_code ignored;
      wake.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), m_port), ignored);
      m_acceptThread.join();
    }
    asio::error_code ignored;
    m_acceptor.close(ignored);
    for (const std::shared_ptr<TLink>& link : m_links) link->Join();
  }
  CDelayRelay(const CDelayRelay&) = delete;
  CDelayRelay& operator=(const CDelayRelay&) = delete;

  std::uint16_t Port() const { return m_port; }
  // Round trips begun so far.
  std::uint64_t RoundTrips() const { return m_roundTrips.load(); }

 private:
  struct TChunk {
    std::chrono::steady_clock::time_point Due;
    std::vector<char> Bytes;
  };
  // One relayed connection.
  struct TLink {
    explicit TLink(asio::io_context& io) : Client(io), Target(io) {}
    void Close() {
      asio::error_code ignored;
      Client.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      Target.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      const std::lock_guard<std::mutex> guard(Lock);
      Ended = true;
      Ready.notify_all();
    }
    void Join() {
      for (std::thread* thread : {&Up, &Down, &Out})
        if (thread->joinable()) thread->join();
    }
    asio::ip::tcp::socket Client;
    asio::ip::tcp::socket Target;
    std::mutex Lock;
    std::condition_variable Ready;
    std::deque<TChunk> Queue;
    bool Ended = false;
    // An answer reached the client since its last bytes began a round trip.
    std::atomic<bool> Answered{true};
    std::thread Up, Down, Out;
  };

  void AcceptLoop() {
    for (;;) {
      auto link = std::make_shared<TLink>(m_io);
      asio::error_code error;
      m_acceptor.accept(link->Client, error);
      if (error) return;
      {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping) return;
      }
      link->Target.connect(
          asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), m_targetPort), error);
      if (error) continue;
      for (asio::ip::tcp::socket* socket : {&link->Client, &link->Target})
        socket->set_option(asio::ip::tcp::no_delay(true), error);
      const std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopping) {
        link->Close();
        return;
      }
      link->Up = std::thread([this, link] { Forward(*link); });
      link->Down = std::thread([this, link] { Receive(*link); });
      link->Out = std::thread([this, link] { Deliver(*link); });
      m_links.push_back(std::move(link));
    }
  }
  // Client to target, at once.
  void Forward(TLink& link) {
    std::vector<char> buffer(65536);
    for (;;) {
      asio::error_code error;
      const std::size_t read = link.Client.read_some(asio::buffer(buffer), error);
      if (error || read == 0) break;
      if (link.Answered.exchange(false)) ++m_roundTrips;
      asio::write(link.Target, asio::buffer(buffer.data(), read), error);
      if (error) break;
    }
    link.Close();
  }
  // Target to the queue, stamped with when it may go on.
  void Receive(TLink& link) {
    std::vector<char> buffer(65536);
    for (;;) {
      asio::error_code error;
      const std::size_t read = link.Target.read_some(asio::buffer(buffer), error);
      if (error || read == 0) break;
      const std::lock_guard<std::mutex> guard(link.Lock);
      link.Queue.push_back(TChunk{std::chrono::steady_clock::now() + m_delay,
                                  std::vector<char>(buffer.begin(), buffer.begin() + read)});
      link.Ready.notify_all();
    }
    link.Close();
  }
  // The queue to the client, each chunk when it is due.
  void Deliver(TLink& link) {
    std::unique_lock<std::mutex> lock(link.Lock);
    for (;;) {
      link.Ready.wait(lock, [&] { return link.Ended || !link.Queue.empty(); });
      if (link.Queue.empty()) return;
      const auto due = link.Queue.front().Due;
      if (std::chrono::steady_clock::now() < due) {
        link.Ready.wait_until(lock, due, [&] { return link.Ended; });
        if (link.Ended) return;
        continue;
      }
      TChunk chunk = std::move(link.Queue.front());
      link.Queue.pop_front();
      lock.unlock();
      asio::error_code error;
      asio::write(link.Client, asio::buffer(chunk.Bytes), error);
      link.Answered = true;
      lock.lock();
      if (error) return;
    }
  }

  const std::uint16_t m_targetPort;
  const std::chrono::microseconds m_delay;
  asio::io_context m_io;
  asio::ip::tcp::acceptor m_acceptor;
  std::uint16_t m_port = 0;
  std::thread m_acceptThread;
  std::mutex m_lock;
  bool m_stopping = false;
  std::list<std::shared_ptr<TLink>> m_links;
  std::atomic<std::uint64_t> m_roundTrips{0};
};

}  // namespace KORVAN::Bench
