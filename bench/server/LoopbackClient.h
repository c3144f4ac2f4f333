#pragma once
// What the server benchmarks share on the client's side: request frames, a blocking client over
// loopback that reads whole frames, and the password logon.
//
// A frame as the client writes it (integers big-endian):
//   OFFSET SIZE DESCRIPTION
//      0     2  length L of what follows
//      2     4  request tag 0
//      6     2  target id
//      8     2  message id
//     10  L-8  body

#include <asio.hpp>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "server/CConnection.h"
#include "server/CUserContext.h"
#include "support/CFrameReader.h"
#include "vcm/CBuffer.h"
#include "vcm/CByteBuffer.h"
#include "vcm/MessageHeader.h"

namespace KORVAN::Bench {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Frame(std::uint16_t target, std::uint16_t message, const Bytes& body = {}) {
  return Test::MakeFrame(0, target, message, body);
}

// The body of a message buffer, without its header.
inline Bytes BodyOf(const VCM::CBuffer& buffer) {
  return Bytes(buffer.GetData() + VCM::MessageHeader::kSize, buffer.GetData() + buffer.GetLength());
}

// A blocking client of the IPv4 loopback address that reads whole frames.
class CLoopbackClient {
 public:
  explicit CLoopbackClient(std::uint16_t port) : m_socket(m_io) {
    m_socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    m_socket.set_option(asio::ip::tcp::no_delay(true));
  }
  void Write(const Bytes& bytes) { asio::write(m_socket, asio::buffer(bytes)); }
  // The next frame's target and message id; its message (header, then body) in `message`.
  std::pair<std::uint16_t, std::uint16_t> ReadFrame(Bytes& message) {
    std::uint8_t length[2];
    asio::read(m_socket, asio::buffer(length));
    message.resize((std::size_t{length[0]} << 8) | length[1]);
    asio::read(m_socket, asio::buffer(message));
    return {static_cast<std::uint16_t>((message[4] << 8) | message[5]),
            static_cast<std::uint16_t>((message[6] << 8) | message[7])};
  }
  // Reads frames until one of the message comes from the target; its message.
  Bytes Await(std::uint16_t target, std::uint16_t message) {
    Bytes read;
    while (ReadFrame(read) != std::pair<std::uint16_t, std::uint16_t>{target, message}) {
    }
    return read;
  }
  // The target id of a reply {u8 0, u16 id} to a connection request.
  std::uint16_t AwaitTarget(std::uint16_t request) {
    const Bytes opened = Await(0, request | 0x8000);
    if (opened.size() < 11 || opened[8] != 0) throw std::runtime_error("request refused");
    return static_cast<std::uint16_t>((opened[9] << 8) | opened[10]);
  }
  void Shutdown() {
    std::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

 private:
  asio::io_context m_io;
  asio::ip::tcp::socket m_socket;
};

// The password logon of the user, until the server sent the user's policies.
inline void LogOn(CLoopbackClient& client, const std::string& user, const std::string& password) {
  VCM::CBuffer logon;
  logon.WriteString("bench-host");
  logon.WriteString(user);
  logon.WriteUInt8(0);
  client.Write(Frame(0, VSM::ConnectionMessage::kPasswordLogon, BodyOf(logon)));
  const Bytes salted = client.Await(0, VSM::ConnectionMessage::kPasswordLogonReply);
  VCM::CBuffer reply;
  std::memcpy(reply.Allocate(static_cast<std::int32_t>(salted.size())), salted.data(),
              salted.size());
  if (reply.ReadUInt8() != 0) throw std::runtime_error("logon refused");
  VCM::CByteBuffer salt;
  reply.ReadCompressedBytes(salt);
  const auto digest = VSM::CUserContext::ComputeDigest(user, password);
  VCM::CByteBuffer key;
  key.SetData(digest.data(), static_cast<std::uint32_t>(digest.size()));
  const auto proof = VSM::CUserContext::ComputeProof(key, salt);
  VCM::CByteBuffer proofBytes;
  proofBytes.SetData(proof.data(), static_cast<std::uint32_t>(proof.size()));
  VCM::CBuffer complete;
  complete.WriteCompressedBytes(proofBytes, false);
  client.Write(Frame(0, VSM::ConnectionMessage::kLogonComplete, BodyOf(complete)));
  client.Await(0, VSM::ConnectionMessage::kUserPolicies);
}

}  // namespace KORVAN::Bench
