// The server's socket data path over loopback against a bare Asio echo server in the same run.
//
// Workloads, each on both servers, taking turns (best of three rounds kept):
//   round trips  20,000 requests of one frame (12 bytes), each answered before the next is sent:
//                through the listener, a logged-on connection and an echoing target; the bare
//                server writes back every byte it reads.
//   stream       64 MB in 8,000-byte data frames: through a target's Continue with the
//                connection's back-pressure; the bare server writes the same frames back to
//                back. The client reads with 64 KB reads.
//
// Counters: roundtrip_ratio and stream_ratio = Korvan rate / bare rate (1 = as fast as a bare
// Asio server); roundtrips_per_s and stream_mb_per_s of Korvan.

#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/BenchServer.h"
#include "server/CConnection.h"
#include "server/CMsgTarget.h"
#include "server/LoopbackClient.h"
#include "vcm/CBuffer.h"

namespace {

using namespace KORVAN;
using asio::ip::tcp;
using Bench::Bytes;
using Bench::Frame;
using CClient = Bench::CLoopbackClient;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 20000;
constexpr std::size_t kChunk = 8000;
constexpr std::size_t kStreamBytes = std::size_t{64} << 20;
constexpr std::size_t kStreamFrames = kStreamBytes / kChunk;
constexpr int kRounds = 3;
constexpr std::uint16_t kEchoRequest = 1;
constexpr std::uint16_t kStreamRequest = 2;
constexpr std::uint16_t kStreamData = 3;

// Answers every request with its own body, and streams when asked.
class CBenchTarget : public VSM::CMsgTarget {
 public:
  explicit CBenchTarget(VSM::CConnectBase* connection)
      : CMsgTarget(connection, VSM::ObjectKind::kEventEnum) {}
  void OnMessage(VCM::CBuffer& request, VCM::CBuffer& reply) override {
    if (request.GetMessageId() == kStreamRequest) {
      m_left = kStreamFrames;
      GetConnection()->SetIdleTarget(this);
      return;
    }
    SendReply(request, reply);
  }
  bool Continue() override {
    if (m_left == 0) return false;
    --m_left;
    VCM::CBuffer message;
    message.AppendText(m_chunk);
    Send(kStreamData, message);
    return true;
  }

 private:
  std::size_t m_left = 0;
  std::string m_chunk = std::string(kChunk, 'k');
};

// The bare server: echoes what it reads; a byte 0xFF asks for the stream of frames instead.
class CEchoServer {
 public:
  CEchoServer() : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    m_thread = std::thread([this] { m_io.run(); });
  }
  ~CEchoServer() {
    m_io.stop();
    m_thread.join();
  }
  std::uint16_t Port() const { return m_acceptor.local_endpoint().port(); }

 private:
  struct TSession : std::enable_shared_from_this<TSession> {
    explicit TSession(tcp::socket s) : Socket(std::move(s)) {}
    void Read() {
      Socket.async_read_some(asio::buffer(Buffer),
                             [self = shared_from_this()](std::error_code error, std::size_t n) {
                               if (error) return;
                               if (n == 1 && self->Buffer[0] == 0xFF)
                                 return self->Stream(kStreamFrames);
                               asio::async_write(self->Socket, asio::buffer(self->Buffer.data(), n),
                                                 [self](std::error_code e, std::size_t) {
                                                   if (!e) self->Read();
                                                 });
                             });
    }
    void Stream(std::size_t left) {
      if (left == 0) return Read();
      asio::async_write(Socket, asio::buffer(Data),
                        [self = shared_from_this(), left](std::error_code e, std::size_t) {
                          if (!e) self->Stream(left - 1);
                        });
    }
    tcp::socket Socket;
    std::array<std::uint8_t, 65536> Buffer{};
    Bytes Data = Frame(1, kStreamData, Bytes(kChunk + 2, 'k'));
  };
  void Accept() {
    m_acceptor.async_accept([this](std::error_code error, tcp::socket socket) {
      if (!error) std::make_shared<TSession>(std::move(socket))->Read();
      Accept();
    });
  }
  asio::io_context m_io;
  tcp::acceptor m_acceptor;
  std::thread m_thread;
};

// A Korvan server on a scratch folder: listener, user "bench", the echoing target.
std::unique_ptr<Bench::CBenchServer> MakeKorvanServer() {
  return std::make_unique<Bench::CBenchServer>(
      [](VSM::CApplication& application) {
        application.SetConnectionTargetFactory([](VSM::CConnection& connection, VSM::ObjectKind) {
          return std::make_unique<CBenchTarget>(&connection);
        });
      },
      [](VSM::CApplication& application, VDB::CTransaction& transaction) {
        Bench::CBenchServer::AddUser(application, transaction, "bench", "pw");
      });
}

// Logs "bench" on and opens the echoing target; its id.
std::uint16_t LogOnAndOpen(CClient& client) {
  Bench::LogOn(client, "bench", "pw");
  client.Write(Frame(0, VSM::ConnectionMessage::kEventList));
  return client.AwaitTarget(VSM::ConnectionMessage::kEventList);
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double RoundTrips(CClient& client, std::uint16_t target) {
  const Bytes request = Frame(target, kEchoRequest, {1, 2});
  Bytes body;
  const auto start = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    client.Write(request);
    client.ReadFrame(body);
  }
  return kRoundTrips / Seconds(start);
}

double Stream(CClient& client, const Bytes& ask) {
  Bytes body;
  const auto start = Clock::now();
  client.Write(ask);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kStreamFrames; ++i) {
    client.ReadFrame(body);
    bytes += body.size();
  }
  return bytes / Seconds(start) / (1 << 20);
}

void BM_LoopbackAgainstBareAsio(benchmark::State& state) {
  const std::unique_ptr<Bench::CBenchServer> korvan = MakeKorvanServer();
  CEchoServer bare;
  CClient korvanClient(korvan->Port());
  CClient bareClient(bare.Port());
  const std::uint16_t target = LogOnAndOpen(korvanClient);
  double korvanTrips = 0, bareTrips = 0, korvanStream = 0, bareStream = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      korvanTrips = std::max(korvanTrips, RoundTrips(korvanClient, target));
      bareTrips = std::max(bareTrips, RoundTrips(bareClient, 1));
      korvanStream = std::max(korvanStream, Stream(korvanClient, Frame(target, kStreamRequest)));
      bareStream = std::max(bareStream, Stream(bareClient, Bytes{0xFF}));
    }
  }
  state.counters["roundtrip_ratio"] = korvanTrips / bareTrips;
  state.counters["stream_ratio"] = korvanStream / bareStream;
  state.counters["roundtrips_per_s"] = korvanTrips;
  state.counters["stream_mb_per_s"] = korvanStream;
}
BENCHMARK(BM_LoopbackAgainstBareAsio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
