// Recording doubles of the VPN parts: each remembers what it was handed and
// on which loop, so tests see the VPN service's calls.
#ifndef TESTS_VPN_VPN_PART_DOUBLES_H_
#define TESTS_VPN_VPN_PART_DOUBLES_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_seams.h"

namespace net {

// What every double records: the packets and the names of the calls, each
// with the loop it ran on.
class CallLog {
 public:
  // Name and loop go in under one lock, so entry i of calls() and entry i of loops() describe the
  // same call even when several threads record.
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
    loops_.push_back(base::MessageLoop::current());
  }
  // The log shares ownership, so a recorded packet stays alive at least as long as the log.
  void AddPacket(std::shared_ptr<VpnData> p) {
    std::lock_guard<std::mutex> hold(lock_);
    packets_.push_back(std::move(p));
  }
  // Returns a copy made under the lock, so a test can walk it while other threads still record. A
  // later loops() may already be longer.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::vector<base::MessageLoop*> loops() const {
    std::lock_guard<std::mutex> hold(lock_);
    return loops_;
  }
  std::vector<std::shared_ptr<VpnData>> packets() const {
    std::lock_guard<std::mutex> hold(lock_);
    return packets_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::vector<base::MessageLoop*> loops_;
  std::vector<std::shared_ptr<VpnData>> packets_;
};

class StackDouble : public StackModuleIf {
 public:
  // The log is borrowed and must outlive the double.
  explicit StackDouble(CallLog* log) : log_(log) {}
  void SetWriter(VpnPacketOutputIf* writer) override {
    writer_ = writer;
    log_->Add("stack.SetWriter");
  }
  // The fields are set before the call is logged: a test that finds "stack.Start" in calls() then
  // sees them set too, because the log's lock orders the two threads.
  void Start(base::MessageLoop* loop, VpnAcceptorIf* delegate) override {
    loop_ = loop;
    delegate_ = delegate;
    log_->Add("stack.Start");
  }
  void Stop() override { log_->Add("stack.Stop"); }
  // Packet first, name second, so whoever sees the name also finds the packet.
  void ProcessPacketIn(std::shared_ptr<VpnData> packet) override { log_->AddPacket(packet), log_->Add("stack.Packet"); }
  void SetMtu(uint16_t mtu) override {
    mtu_ = mtu;
    log_->Add("stack.SetMtu");
  }
  CallLog* log_;
  VpnPacketOutputIf* writer_ = nullptr;
  VpnAcceptorIf* delegate_ = nullptr;
  base::MessageLoop* loop_ = nullptr;
  uint16_t mtu_ = 0;
};

class UdpDouble : public UdpSessionManagerIf {
 public:
  explicit UdpDouble(CallLog* log) : log_(log) {}
  // The loop passed in is dropped; loops() holds the one the call ran on.
  void SetRuntimeLoop(base::MessageLoop*) override { log_->Add("udp.SetRuntimeLoop"); }
  void ProcessPacketIn(std::shared_ptr<VpnData> packet) override { log_->AddPacket(packet), log_->Add("udp.Packet"); }
  void CloseAll() override { log_->Add("udp.CloseAll"); }
  CallLog* log_;
};

class DnsDouble : public VpnDnsServerIf {
 public:
  explicit DnsDouble(CallLog* log) : log_(log) {}
  void Start(base::MessageLoop*, const std::string& address, uint16_t port) override {
    address_ = address;
    port_ = port;
    log_->Add("dns.Start");
  }
  // Takes UDP to port 53 as DNS.
  bool IsDnsPacket(const uint8_t* data, uint32_t length) override {
    // The offsets fit IPv4 with a 20-byte header: 20 + 8 bytes of UDP header make 28, byte 9 is
    // the protocol (17 is UDP), and bytes 22 and 23 are the destination port, high byte first. The
    // length test comes first, so a shorter packet is never read.
    return length >= 28 && data[9] == 17 && data[22] == 0 && data[23] == 53;
  }
  void ProcessPacketIn(std::shared_ptr<VpnData> packet) override { log_->AddPacket(packet), log_->Add("dns.Packet"); }
  void Stop() override { log_->Add("dns.Stop"); }
  CallLog* log_;
  std::string address_;
  uint16_t port_ = 0;
};

class ProxyDouble : public VpnProxyServerIf {
 public:
  explicit ProxyDouble(CallLog* log) : log_(log) {}
  // Keeps no reference to the socket, only the call's name.
  void didAcceptNewSocket(std::shared_ptr<DirectProxySocket>) override { log_->Add("proxy.Accept"); }
  void CloseAll() override { log_->Add("proxy.CloseAll"); }
  CallLog* log_;
};

}  // namespace net

#endif  // TESTS_VPN_VPN_PART_DOUBLES_H_
