// The local route and DNS service's core: parses one connection's byte
// stream, checks the authorisation word, validates each request before
// anything changes, carries it out through a RouteServiceSystem and keeps a
// journal of what it changed, so restore requests and the closing of the
// connection take every change back. No I/O of its own: the program gives
// it the rtnetlink system, tests and the fuzz target a recording fake.
#ifndef PLATFORM_ROUTE_SERVICE_CORE_H_
#define PLATFORM_ROUTE_SERVICE_CORE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/route_table.h"

namespace platform {

// One IPv4 route of the main table; addresses in network byte order.
struct ServiceRoute {
  uint32_t destination = 0;
  uint8_t prefix_length = 0;
  uint32_t gateway = 0;
  int32_t interface_index = 0;
  bool operator==(const ServiceRoute&) const = default;
};

// An address with a point-to-point peer; network byte order.
struct ServiceAddress {
  int32_t interface_index = 0;
  uint32_t local = 0;
  uint32_t peer = 0;
  uint8_t prefix_length = 0;
  bool operator==(const ServiceAddress&) const = default;
};

// What the service may do to the machine. Each change returns 0 or an
// errno value (EEXIST when the route or address is there already).
class RouteServiceSystem {
 public:
  virtual ~RouteServiceSystem() = default;
  virtual int AddRoute(const ServiceRoute& route) = 0;
  virtual int DeleteRoute(const ServiceRoute& route) = 0;
  virtual int AddAddress(const ServiceAddress& address) = 0;
  virtual int DeleteAddress(const ServiceAddress& address) = 0;
  virtual int SetLinkUp(int32_t index, bool up) = 0;
  virtual std::vector<LinkRow> Links() = 0;
  virtual std::vector<AddressRow> Addresses() = 0;
  // The main table's default route of lowest metric.
  virtual bool DefaultRoute(uint32_t* gateway, int32_t* interface_index) = 0;
  virtual bool ReadResolvConf(std::string* bytes) = 0;
  virtual bool WriteResolvConf(const std::string& bytes) = 0;
};

struct RouteServiceConfig {
  // The 9-letter authorisation word.
  std::string word;
  // The devices this service created; only these may be configured.
  std::vector<std::string> devices;
};

class RouteServiceSession {
 public:
  using LogFunction = std::function<void(const std::string& line)>;

  RouteServiceSession(RouteServiceSystem* system, const RouteServiceConfig* config, LogFunction log);
  // Takes back what is left.
  ~RouteServiceSession();
  RouteServiceSession(const RouteServiceSession&) = delete;
  RouteServiceSession& operator=(const RouteServiceSession&) = delete;

  // Takes the connection's next bytes; appends the replies to send to
  // |replies|. After closed() turns true nothing more is read.
  void Feed(const uint8_t* data, size_t size, std::vector<uint8_t>* replies);
  // The connection must be closed (a wrong or missing authorisation, or a
  // header that cannot be resynchronised).
  bool closed() const { return closed_; }
  bool authorised() const { return authorised_; }
  // The first request was a wrong word: the caller refuses new connections
  // for a while.
  bool failed_authorisation() const { return failed_authorisation_; }
  // Takes back every change left, in reverse order, one log line each.
  void TakeBackAll();
  size_t journal_size() const { return journal_.size(); }

  // Byte comparisons made on authorisation words; the same for every word
  // of the right length, right or wrong.
  static uint64_t word_compare_steps();

 private:
  enum class Kind { kRoute, kAddress, kLinkUp, kResolvConf };
  struct Change {
    Kind kind;
    // The request type whose restore takes it back (6, 8, 11, 13, 3).
    uint8_t group;
    ServiceRoute route;
    ServiceAddress address;
    int32_t index = 0;
  };

  void Handle(uint8_t type, const uint8_t* payload, size_t length, std::vector<uint8_t>* replies);
  // Each returns the reply's result, with |*why| set on a refusal.
  bool Authorise(uint8_t type, const uint8_t* payload, size_t length);
  int Carry(uint8_t type, const uint8_t* payload, size_t length, std::string* why);
  int ApplyRoutes(uint8_t group, const std::vector<ServiceRoute>& routes, std::string* why);
  void TakeBack(uint8_t group);
  void TakeBackOne(const Change& change);
  int WriteDns(bool only_tunnel, std::string* why);

  bool IsOwnDevice(int32_t index) const;
  // The same over a link list the caller read already.
  bool IsOwnDevice(const std::vector<LinkRow>& links, int32_t index) const;
  bool IsOwnDeviceName(const std::string& name) const;
  // The peer type 13 set on |index|; 0 when none.
  uint32_t PeerOf(int32_t index) const;

  RouteServiceSystem* const system_;
  const RouteServiceConfig* const config_;
  LogFunction log_;
  std::vector<uint8_t> buffer_;
  bool authorised_ = false;
  bool closed_ = false;
  bool failed_authorisation_ = false;
  std::vector<Change> journal_;
  // The resolver file as it was before the first type 3, and the tunnel's
  // DNS server.
  bool resolv_saved_ = false;
  std::string resolv_original_;
  std::string tunnel_dns_;
};

}  // namespace platform

#endif  // PLATFORM_ROUTE_SERVICE_CORE_H_
