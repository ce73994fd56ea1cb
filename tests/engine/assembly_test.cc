// The shipped assembly's registration of the socket calls: InitEngine
// installs the agent's whole table, keeps a table installed before it, and
// hands the agent out through the makers.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/manager_without_streams.h"
#include "engine/util/tolm_socket_calls.h"
#include "log_capture.h"
#include "oxa/engine.h"
#include "transport/tolm_socket_manager_if.h"
#include "transport/transport_makers.h"

namespace {

// Each call on a descriptor that names nothing: none may answer ENOSYS.
void ExpectNoEmptyEntry() {
  // The list below feeds this one number to the calls that need a descriptor. Errors such as a bad
  // descriptor are acceptable answers, so the arguments have to be well formed but not meaningful.
  constexpr int kNothing = 19999;
  char buffer[4];
  int length = sizeof(buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const auto* in = reinterpret_cast<const sockaddr*>(&address);
  auto* out = reinterpret_cast<sockaddr*>(&address);
  int out_length = sizeof(address);
  oxa::TolmEpollEvent event{};
  oxa::TolmFdSet set{kNothing};
  timeval zero{0, 0};
  int value = 0;
  // Most results are dropped because errno carries the answer under test. The lambdas that use the
  // buffers capture them by reference, so the list must not outlive this function. The socket_init
  // and epoll_create entries check their result as well, since they can succeed without an
  // existing descriptor.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"socket_init", [] { EXPECT_EQ(tolm_socket_init(), 0); }},
      {"socket", [] { tolm_socket(3, 1, 0); }},
      {"socket_with_fd", [] { tolm_socket_with_fd(-1, 2, 1, 0); }},
      {"bind", [&] { tolm_bind(kNothing, in, 16); }},
      {"listen", [] { tolm_listen(kNothing, 1); }},
      {"accept", [&] { tolm_accept(kNothing, out, &out_length); }},
      {"connect", [&] { tolm_connect(kNothing, in, 16); }},
      {"close", [] { tolm_close(kNothing); }},
      {"send", [&] { tolm_send(kNothing, buffer, 1, 0); }},
      {"write", [&] { tolm_write(kNothing, buffer, 1); }},
      {"recv", [&] { tolm_recv(kNothing, buffer, 1, 0); }},
      {"read", [&] { tolm_read(kNothing, buffer, 1); }},
      {"recvfrom", [&] { tolm_recvfrom(kNothing, buffer, 1, 0, out, &out_length); }},
      {"recvfrom_with_proxy",
       [&] { tolm_recvfrom_with_proxy(kNothing, buffer, 1, 0, out, &out_length, out, &out_length); }},
      {"sendto", [&] { tolm_sendto(kNothing, buffer, 1, 0, in, 16); }},
      {"getsockopt", [&] { tolm_getsockopt(kNothing, 0, 0x1006, buffer, &length); }},
      {"setsockopt", [&] { tolm_setsockopt(kNothing, 0, 0x1006, buffer, 4); }},
      {"fcntl", [] { tolm_fcntl(kNothing, 3, 0); }},
      {"ioctl", [&] { tolm_ioctl(kNothing, oxa::kTolmFionbio, &value); }},
      {"select", [&] { tolm_select(0, &set, nullptr, nullptr, &zero); }},
      {"epoll_create", [] { EXPECT_GT(tolm_epoll_create(1), 0); }},
      {"epoll_ctl", [&] { tolm_epoll_ctl(kNothing, 1, kNothing, &event); }},
      {"epoll_wait", [&] { tolm_epoll_wait(kNothing, &event, 1, 0); }},
      {"epoll_close", [] { tolm_epoll_close(kNothing); }},
      {"epoll_prepare_wait", [] { tolm_epoll_prepare_wait(kNothing); }},
      {"epoll_cancel_wait", [] { tolm_epoll_cancel_wait(kNothing); }},
      {"register_socket_evt_callback",
       [] { tolm_register_socket_evt_callback(kNothing, oxa::TolmSocketEvtCallback()); }},
      {"cancel_socket_evt_callback", [] { tolm_cancel_socket_evt_callback(kNothing); }},
      {"set_socket_proxy_server", [&] { tolm_set_socket_proxy_server(kNothing, in, 16); }},
      {"get_socket_proxy_server", [&] { tolm_get_socket_proxy_server(kNothing, out, &out_length); }},
      {"get_udp_socket_proxy_target",
       [&] { tolm_get_udp_socket_proxy_target(kNothing, in, out, &out_length); }},
      {"get_socket_stream_id", [] { tolm_get_socket_stream_id(kNothing); }},
  };
  // Pins the length of the list, so that an entry removed by mistake fails here instead of quietly
  // going untested. A new call needs both an entry above and a new number here.
  ASSERT_EQ(calls.size(), 32u);
  for (const auto& [name, call] : calls) {
    // A call that succeeds may leave errno as it was. Without the reset, an ENOSYS set by one
    // entry would also be blamed on the entries after it.
    errno = 0;
    call();
    EXPECT_NE(errno, ENOSYS) << name;
  }
}

// Adds nothing to its base. The test needs just two distinct manager objects to register under one
// host id.
class SilentManager : public oxa_test::ManagerWithoutStreams {};

TEST(AssemblyTest, RegistersEveryTolmCall) {
  InitEngine();
  ExpectNoEmptyEntry();

  // An epoll set with nothing added and a timeout of 0 must return 0 events at once, which shows a
  // working wait behind the entry and not merely a filled one.
  int epfd = tolm_epoll_create(1);
  ASSERT_GT(epfd, 0);
  oxa::TolmEpollEvent events[4];
  EXPECT_EQ(tolm_epoll_wait(epfd, events, 4, 0), 0);

  // The assembly's socket maker makes stream and datagram sockets.
  for (int type : {oxa::kTolmSockStream, oxa::kTolmSockDgram}) {
    const int fd = tolm_socket(oxa::kTolmAfInet, type, 0);
    EXPECT_GT(fd, 0) << type;
    EXPECT_EQ(tolm_close(fd), 0) << type;
  }

  // The makers hand out the agent, and a registration through them reaches
  // its map: a second manager for the host replaces the first, with a line.
  const auto& makers = net::GetTransportMakers();
  // The maker is a callable that may be empty, so it is checked before the next line calls it.
  ASSERT_TRUE(makers.socket_agent);
  net::TolmSocketAgentIf* agent = makers.socket_agent();
  ASSERT_NE(agent, nullptr);
  auto first = std::make_shared<SilentManager>();
  auto second = std::make_shared<SilentManager>();
  oxa_test::LogCapture log;
  // The first registration for 5001 has nothing to replace and logs no such line; the second finds
  // a different manager and logs one. The expected count is therefore 1, and the capture has to
  // exist before both calls.
  agent->SocketManagerRegister(5001, first);
  agent->SocketManagerRegister(5001, second);
  EXPECT_EQ(oxa_test::LogCapture::Count("socket_manager is changed, host_id=5001"), 1);
}

// Answers with a pair, -1 and EIO, that the test can recognise as coming from here. It ignores its
// argument and closes nothing.
int FakeClose(int) {
  errno = EIO;
  return -1;
}

TEST(AssemblyTest, KeepsATableInstalledBeforeInitEngine) {
  // Value initialisation leaves the other entries null, so close is the one call this test may
  // make through the table.
  oxa::TolmSocketCalls fake{};
  fake.close = &FakeClose;
  // Has to come before InitEngine: the test is about a table that is already in place when the
  // engine looks for one.
  oxa::RegisterTolmSocketCalls(&fake);
  InitEngine();
  errno = 0;
  // Descriptor 1 can be passed because FakeClose does not touch it. Had InitEngine put the agent's
  // table in, the result would come from the agent's close and not carry the EIO checked next.
  EXPECT_EQ(tolm_close(1), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
