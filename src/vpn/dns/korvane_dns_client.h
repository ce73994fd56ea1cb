// Carries each DNS question of the VPN's responder to the service's DNS
// side as a type-3 record on one process-wide Tolm datagram socket bound to
// the device's host id, and turns each type-4 answer back into a DNS answer
// message for the responder's result callback. Its work runs on
// "io_thread"; it keeps no table (the responder matches answers).
#ifndef VPN_DNS_KORVANE_DNS_CLIENT_H_
#define VPN_DNS_KORVANE_DNS_CLIENT_H_

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base {
class SingleThreadTaskRunner;
}  // namespace base

namespace net {

// The responder's result callback, called on "io_thread" with one DNS
// answer message.
using DnsResultCallback = std::function<void(const char* data, int length)>;

constexpr size_t kDnsQuestionBufferSize = 256;
constexpr size_t kDnsAnswerBufferSize = 512;
constexpr int kDnsReadsPerTask = 32;

// Copies |message| and posts its sending to "io_thread"; returns 0.
int KorvaneDnsAsynRequestSend(const char* message, int length);
void SetDnsResultCallback(DnsResultCallback callback);
// Tests: the loop standing for "io_thread" (null: the module's).
void SetDnsClientIoRunnerForTesting(std::shared_ptr<base::SingleThreadTaskRunner> io);
// The socket's descriptor, -1 when none.
int DnsClientSocketForTesting();
// Tests: the next question makes a new socket (the socket layer changed).
void ForgetDnsClientSocketForTesting();

class KorvaneDnsAsyncClient {
 public:
  KorvaneDnsAsyncClient(std::string local, std::string server, int port);

  void SendRequest(const char* message, int length);
  int InitDnsSocket();
  int SendDnsRequest(int fd, const std::string& name, uint16_t transaction);

  // The socket's event callback (the socket layer's thread).
  static void OnUdpEventIn(int event, int flag, const struct sockaddr* peer);
  static void OnDnsResultEventIn();

 private:
  const std::string local_;
  const std::string server_;
  const int port_;
};

class KorvaneDnsClient {
 public:
  // Binds |fd| to the device's host id, port 0; 0 or -1.
  static int gethostbyname(int fd, const std::string& local);
};

}  // namespace net

#endif  // VPN_DNS_KORVANE_DNS_CLIENT_H_
