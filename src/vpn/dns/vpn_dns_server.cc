/*
 * Carries a DNS question from a raw IP packet to the DNS client and the answer back to its asker.
 * Packets given to ProcessPacketIn wait in a locked queue until the tunnel loop drains it into the
 * stack socket, which hands the datagrams back through ReadStackSocket. A question leaves under a
 * wire id, and HandleDnsResult uses that id to find the asker and restore the original one. The
 * pending tables have no lock, so code that changes them, Stop included, must run on the tunnel
 * loop. Start comes first: until it sets the loop, packets are ignored.
 */
#include "vpn/dns/vpn_dns_server.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "vpn/dns/dns_message.h"
#include "vpn/dns/korvane_dns_client.h"
#include "vpn/tunnel/tunnel_log.h"
#include "vpn/udp/udp_header.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_packet_tests.h"
#include "vpn/vpn_handoffs.h"

namespace net {

namespace {

constexpr int32_t kDnsSocketId = 53;

// DNS ids are big-endian: bytes 0x12 0x34 read as 0x1234. The caller makes sure that two bytes are
// there.
uint16_t ReadId(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void WriteId(uint8_t* p, uint16_t id) {
  p[0] = static_cast<uint8_t>(id >> 8);
  p[1] = static_cast<uint8_t>(id);
}

}  // namespace

// Wire ids count up from a random 16-bit start and wrap from 65535 to 0.
VpnDnsServer::VpnDnsServer() : next_wire_(static_cast<uint16_t>(std::random_device{}())) {}

VpnDnsServer::~VpnDnsServer() = default;

void VpnDnsServer::Start(base::MessageLoop* loop, const std::string& dns_address, uint16_t port) {
  VPN_DEBUG_LOG("VpnDnsServer::Start", "%s %u", dns_address.c_str(), port);
  in_addr address{};
  inet_pton(AF_INET, dns_address.c_str(), &address);
  // Kept in network order, so IsDnsPacket can compare it with a packet's destination without
  // converting either.
  dns_address_.store(address.s_addr);
  dns_port_.store(port);
  loop_.store(loop);
  base::WeakPtr<VpnDnsServer> self = weak_factory_.GetWeakPtr();
  // The address text and the socket belong to the tunnel loop, so a task sets them there; it does
  // nothing if the server is gone by then.
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](base::WeakPtr<VpnDnsServer> s, std::string text) {
                                  if (!s) return;
                                  s->dns_address_text_ = text;
                                  s->OpenSocket();
                                },
                                self, dns_address));
  // The runner stays valid on "io_thread" after the loop is gone.
  std::shared_ptr<base::SingleThreadTaskRunner> runner = loop->task_runner();
  // The client calls this on its own thread, so it just wraps the bytes and posts them; the tables
  // are then touched on the tunnel loop alone.
  SetDnsResultCallback([self, runner](const char* data, int length) {
    auto answer = std::make_shared<VpnData>(data, static_cast<uint32_t>(length), true);
    runner->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("didDNSReceiveImplement"),
                   base::BindOnce(&VpnDnsServer::HandleDnsResult, self, std::move(answer)));
  });
}

void VpnDnsServer::OpenSocket() {
  if (stack_socket_) return;
  // A stopped VPN keeps nothing bound: each start binds what it is given.
  stack_socket_.reset(StackUdpSocket::CreateBoundSocket(kDnsSocketId, this, dns_address_text_,
                                                        dns_port_.load()));
  CHECK(stack_socket_ != nullptr);
}

void VpnDnsServer::Stop() {
  stack_socket_.reset();
  by_wire_.clear();
  by_asker_.clear();
  order_.clear();
  std::lock_guard<std::mutex> hold(list_lock_);
  // drain_pending_ is left alone: if it is set, a drain task is already posted and will clear it.
  pending_packets_.clear();
}

// Reads only the packet and two atomics, so it needs neither list_lock_ nor the tunnel loop.
bool VpnDnsServer::IsDnsPacket(const uint8_t* data, uint32_t length) {
  if (!IsIpv4UdpPacket(data, length)) return false;
  UdpDatagramView view;
  if (!ReadUdpDatagram(data, length, &view)) return false;
  if (view.destination_port != dns_port_.load()) return false;
  // Questions to another server are ordinary datagrams for the sessions.
  if (view.destination != dns_address_.load()) return false;
  VPN_DEBUG_LOG("VpnDnsServer::IsDnsPacket", "%s:%u", DottedAddress(view.source).c_str(),
                view.source_port);
  return true;
}

void VpnDnsServer::ProcessPacketIn(std::shared_ptr<VpnData> packet) {
  std::lock_guard<std::mutex> hold(list_lock_);
  base::MessageLoop* loop = loop_.load();
  if (!loop) return;
  pending_packets_.push_back(std::move(packet));
  // One posted task drains whatever has gathered: five packets arriving before the loop gets to it
  // cost one task and count as one handoff, not five.
  if (drain_pending_) return;
  drain_pending_ = true;
  GetVpnHandoffs().reader_to_stack.fetch_add(1, std::memory_order_relaxed);
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("VpnDnsServer::ProcessPacketIn"),
                 base::BindOnce(&VpnDnsServer::HandleProcessPacketIn,
                                weak_factory_.GetWeakPtr()));
}

void VpnDnsServer::HandleProcessPacketIn() {
  std::deque<std::shared_ptr<VpnData>> packets;
  {
    std::lock_guard<std::mutex> hold(list_lock_);
    // The flag is cleared under the same lock as the swap. A packet that comes later then posts a
    // new task; otherwise it could sit in the queue with nobody to drain it.
    drain_pending_ = false;
    packets.swap(pending_packets_);
  }
  // Handled outside the lock, so ProcessPacketIn is not held up meanwhile.
  for (const auto& packet : packets) HandlePacket(packet);
}

void VpnDnsServer::HandlePacket(const std::shared_ptr<VpnData>& packet) {
  VPN_DEBUG_LOG("VpnDnsServer::HandlePacket", "Count=%u", packet->length());
  // Packets queued after Stop still reach this point, since loop_ stays set, and are dropped here.
  if (!stack_socket_) return;  // stopped
  stack_socket_->WriteDataIn(packet);
}

// The socket id is ignored because this server has a single socket.
void VpnDnsServer::ReadStackSocket(int32_t, std::shared_ptr<VpnData> data,
                                   const std::string& address, uint16_t port) {
  HandleDnsRequestPacket(data, address, port);
}

void VpnDnsServer::HandleDnsRequestPacket(const std::shared_ptr<VpnData>& datagram,
                                          const std::string& address, uint16_t port) {
  DnsQuery query;
  const DnsQueryResult result = ReadDnsQuery(datagram->data(), datagram->length(), &query);
  if (result == DnsQueryResult::kDrop) {
    LOG(INFO) << "VpnDnsServer::HandleDnsRequestPacket dropped " << datagram->length()
              << " bytes from " << address << ":" << port << ": no DNS question";
    return;
  }
  if (result == DnsQueryResult::kFormErr) {
    SendDnsResult(BuildDnsFormErr(query.id), address, port);
    return;
  }
  VPN_DEBUG_LOG("VpnDnsServer::HandleDnsRequestPacket", "transaction=%u from host=%s for dns host=%s",
                query.id, address.c_str(), query.name.c_str());
  // Answered here without a wire id or a pending entry, so nothing has to be cleaned up later.
  if (query.qtype != kDnsTypeA || query.qclass != kDnsClassIn) {
    SendDnsResult(BuildDnsEmptyAnswer(datagram->data(), query), address, port);
    return;
  }
  // Runs before the lookup, so that a question past its time is not taken for a retry but gets a
  // fresh entry.
  ExpirePending();
  // Askers choose ids on their own, so the address and port are part of the key: id 1 from ports
  // 5000 and 5001 of one host makes two entries with two wire ids.
  const AskerKey key(query.id, address, port);
  uint16_t wire;
  auto found = by_asker_.find(key);
  if (found != by_asker_.end()) {
    wire = found->second;  // a retry keeps its entry
    // If the asker reuses its id for another name, the entry follows the new name, and an answer
    // for the old one is refused. The start time is not renewed, so retries do not postpone
    // expiry.
    by_wire_[wire].name = query.name;
  } else {
    wire = TakeWireId();
    by_wire_[wire] = Pending{query.id, address, port, query.name, base::TimeTicks::Now()};
    by_asker_[key] = wire;
    order_.emplace_back(wire, by_wire_[wire].since);
  }
  std::vector<uint8_t> message(datagram->data(), datagram->data() + datagram->length());
  // Only the id in the copy changes; the rest of the question goes out as the asker wrote it.
  WriteId(message.data(), wire);
  KorvaneDnsAsynRequestSend(reinterpret_cast<const char*>(message.data()),
                            static_cast<int>(message.size()));
}

uint16_t VpnDnsServer::TakeWireId() {
  // With all 65,536 ids taken the scan below would never end, so one entry is freed first.
  if (by_wire_.size() >= 65536 && !order_.empty()) ErasePending(order_.front().first);
  while (by_wire_.count(next_wire_)) ++next_wire_;
  return next_wire_++;
}

void VpnDnsServer::ErasePending(uint16_t wire) {
  auto it = by_wire_.find(wire);
  if (it == by_wire_.end()) return;
  // Both maps must lose the entry together, or a retry would find a wire id that is no longer
  // pending. This needs the iterator, so it precedes the by_wire_ erase. The order_ entry stays
  // for ExpirePending to sort out.
  by_asker_.erase(AskerKey(it->second.asker_id, it->second.asker, it->second.port));
  by_wire_.erase(it);
}

void VpnDnsServer::ExpirePending() {
  const base::TimeTicks now = base::TimeTicks::Now();
  const base::TimeDelta bound = base::TimeDelta::FromMilliseconds(kDnsPendingTimeoutMs);
  // Entries are appended as time passes, so the scan can stop at the first one still young enough.
  // A question aged exactly the bound is expired.
  while (!order_.empty() && now - order_.front().second >= bound) {
    const auto [wire, since] = order_.front();
    order_.pop_front();
    auto it = by_wire_.find(wire);
    // An answered question leaves its order_ entry behind, and its wire id may have been given out
    // again; the time tells them apart. If id 7 was asked at 0 s, answered, and reused at 4 s, the
    // old entry goes at 10 s and the new question stays.
    if (it != by_wire_.end() && it->second.since == since) ErasePending(wire);
  }
}

void VpnDnsServer::HandleDnsResult(std::shared_ptr<VpnData> answer) {
  // Guarantees the two id bytes that ReadId reads.
  if (answer->length() < kDnsHeaderSize) return;
  const uint16_t wire = ReadId(answer->data());
  VPN_DEBUG_LOG("VpnDnsServer::HandleDnsResult", "transaction=%u", wire);
  // Expiring first makes an answer that comes too late find no entry.
  ExpirePending();
  auto it = by_wire_.find(wire);
  DnsQuery parsed;
  // The answer's question is rebuilt from the result's name.
  const bool readable = it != by_wire_.end() &&
                        ReadDnsQueryName(answer->data(), answer->length(), &parsed);
  if (it == by_wire_.end() || !readable ||
      strcasecmp(parsed.name.c_str(), it->second.name.c_str()) != 0) {
    LOG(INFO) << "error: transaction=" << wire << " not found dns requeset item";
    return;
  }
  // A copy, because ErasePending destroys the entry that the iterator points to.
  const Pending asker = it->second;
  ErasePending(wire);
  std::string message(reinterpret_cast<const char*>(answer->data()), answer->length());
  WriteId(reinterpret_cast<uint8_t*>(message.data()), asker.asker_id);
  SendDnsResult(message, asker.asker, asker.port);
}

void VpnDnsServer::SendDnsResult(const std::string& answer, const std::string& address,
                                 uint16_t port) {
  if (!stack_socket_) return;
  auto payload = std::make_shared<VpnData>(answer.data(), static_cast<uint32_t>(answer.size()), true);
  stack_socket_->SendDataTo(payload, address, port);
}

std::unique_ptr<VpnDnsServerIf> MakeVpnDnsServer() { return std::make_unique<VpnDnsServer>(); }

}  // namespace net
