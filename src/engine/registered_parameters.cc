/*
 * Defines the engine's parameters and log items with their defaults, and the global functions that
 * react to them or answer questions about them. Each parameter registers itself from a static
 * initialiser, so it can be changed by key from load onwards. The query functions read the current
 * value on each call and keep no copy, so a change shows at the next call. Packet history works by
 * push instead: its handler forwards changes to a registered switch, and registration passes on
 * the current value.
 */
#include "engine/registered_parameters.h"

#include <algorithm>
#include <atomic>

#include "base/logging.h"
#include "engine/test_hooks.h"

namespace oxa {
namespace param {

// The two switches that turn off packet protection and the replay window
// change by code only: "logConfig.cfg" is writable by anyone who can write
// the working directory.

OXA_DEFINE_PARAMETER_INT64(system_ue_max_log_size, "system", "ue_max_log_size", 50000000LL, nullptr);
// The handler is a global function, hence the leading "::" inside this namespace. Registering does
// not call it, so the default of 0 is not applied to the logger; only a later change is.
OXA_DEFINE_PARAMETER_INT32(system_logLevel, "system", "logLevel", 0, &::OnLogLevelChanged);
// Changes are forwarded to the function given to RegisterPacketHistorySwitch. Until one is
// registered, a change is just stored here.
OXA_DEFINE_PARAMETER_INT32(system_enable_packet_history, "system", "enable_packet_history", 0, &::OnPacketHistoryChanged);
// IsAppServerSlaveEnabled adds this count to the next one, so setting a single one of them to 0
// does not turn the feature off.
OXA_DEFINE_PARAMETER_INT32(system_AppServer_DlSlaveCnt, "system", "AppServer_DlSlaveCnt", 3, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_AppServer_UlSlaveCnt, "system", "AppServer_UlSlaveCnt", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_DumpAllL2Data, "system", "DumpAllL2Data", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_memory_dump, "system", "memory_dump", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_DumpHop, "system", "DumpHop", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_add_quic_reserve_bits_in_packet, "system", "add_quic_reserve_bits_in_packet", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_net_closed, "system", "net_closed", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_enable_l2_large_window, "system", "enable_l2_large_window", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_enable_bypass, "system", "enable_bypass", 1, nullptr);
// A change that comes from the file is refused with a warning. SetIgnoreRecvNumberValue sets it
// from code.
OXA_DEFINE_CODE_ONLY_PARAMETER_INT32(system_ignore_recv_number_value, "system", "ignore_recv_number_value", 0, nullptr);
// The two port bounds are separate parameters and change one at a time. Nothing here compares
// them, and a reader may briefly see one new bound with one old.
OXA_DEFINE_PARAMETER_INT32(system_bypass_max_port, "system", "bypass_max_port", 10000, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_bypass_min_port, "system", "bypass_min_port", 5000, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_L2_enabled, "system", "L2_enabled", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_max_L1_reconnect_count, "system", "max_L1_reconnect_count", 3, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_app_server_enabled, "system", "app_server_enabled", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_bgw_enabled, "system", "bgw_enabled", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_buffer_node_count, "system", "buffer_node_count", 3, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_buffer_tcp, "system", "buffer_tcp", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_buffer_udp, "system", "buffer_udp", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_client_mtu_enabled, "system", "client_mtu_enabled", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_enable_ue_L2_timeout, "system", "enable_ue_L2_timeout", 1, nullptr);
// Refused from the file as well. At the default of 0, IsNullEncryptDisabled returns false.
OXA_DEFINE_CODE_ONLY_PARAMETER_INT32(system_null_encrypt_disabled, "system", "null_encrypt_disabled", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_fetch_tcp, "system", "fetch_tcp", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_fetch_udp, "system", "fetch_udp", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_increase_tolm_fd_number, "system", "increase_tolm_fd_number", 1000, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_key_exchange_interval, "system", "key_exchange_interval", 1728000, nullptr);
// Needs the 64-bit macro: the default is 65535 * 2^32, far above the int32_t maximum of
// 2147483647, and the 32-bit macro would cast it down.
OXA_DEFINE_PARAMETER_INT64(system_max_key_exchange_number, "system", "max_key_exchange_number", 281470681743360LL, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_initial_max_tolm_fd_number, "system", "initial_max_tolm_fd_number", 20001, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_initial_tolm_fd_number, "system", "initial_tolm_fd_number", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_protocol_thread_num, "system", "protocol_thread_num", 20, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_quic_connection_timeout, "system", "quic_connection_timeout", 60, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_quic_connection_timeout_ue, "system", "quic_connection_timeout_ue", 30, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_quic_chelo_timeout, "system", "quic_chelo_timeout", 10, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_relay_enabled, "system", "relay_enabled", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_udp_repeater_enabled, "system", "udp_repeater_enabled", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(system_init_database, "system", "init_database", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(monitor_epoll_loop_throughput, "monitor", "epoll_loop_throughput", 60, nullptr);
OXA_DEFINE_PARAMETER_INT32(monitor_layer_one_slave, "monitor", "layer_one_slave", 60, nullptr);
OXA_DEFINE_PARAMETER_INT32(monitor_layer_two_thread_throughput, "monitor", "layer_two_thread_throughput", 60, nullptr);
OXA_DEFINE_PARAMETER_INT32(monitor_relay_port_throughput, "monitor", "relay_port_throughput", 60, nullptr);
OXA_DEFINE_PARAMETER_INT32(monitor_rtt_statistic, "monitor", "rtt_statistic", 60, nullptr);
OXA_DEFINE_PARAMETER_INT32(monitor_server_endpoint_counter_statistic, "monitor", "server_endpoint_counter_statistic", 60, nullptr);
OXA_DEFINE_PARAMETER_INT32(monitor_total_online_user, "monitor", "total_online_user", 60, nullptr);
OXA_DEFINE_PARAMETER_INT32(test_enable_large_flowcontrol_window, "test", "enable_large_flowcontrol_window", 0, nullptr);
// Works together with the next parameter: IsSnmpSubagentEnabled needs both to be nonzero.
OXA_DEFINE_PARAMETER_INT32(test_enable_snmp_subagent, "test", "enable_snmp_subagent", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(test_enable_statistic, "test", "enable_statistic", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(test_key_client_msg_filter, "test", "key_client_msg_filter", 255, nullptr);
OXA_DEFINE_PARAMETER_INT32(test_param_provision_otap_mock_ret, "test", "param_provision_otap_mock_ret", 0, nullptr);
// The handler runs for each applied change, even one that writes the value already held, so it can
// be called repeatedly with the same number.
OXA_DEFINE_PARAMETER_INT32(test_L2DataTestEnd, "test", "L2DataTestEnd", 0, &::OnL2DataTestEnd);
OXA_DEFINE_PARAMETER_INT64(test_socket_test_target, "test", "socket_test_target", 0, nullptr);
// This group is spelled differently from the one on the next line. The key is built from the text
// as given, so a change must use the exact spelling of the parameter it is meant for.
OXA_DEFINE_PARAMETER_INT32(DnsService_Port, "DnsService", "Port", 51, nullptr);
OXA_DEFINE_PARAMETER_INT32(DNSService_Workers, "DNSService", "Workers", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(EAPService_Port, "EAPService", "Port", 1090, nullptr);
OXA_DEFINE_PARAMETER_INT32(EAPService_Workers, "EAPService", "Workers", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(ProxyService_TcpPort, "ProxyService", "TcpPort", 1080, nullptr);
OXA_DEFINE_PARAMETER_INT32(ProxyService_UdpPort, "ProxyService", "UdpPort", 1081, nullptr);
OXA_DEFINE_PARAMETER_INT32(ProxyService_Workers, "ProxyService", "Workers", 10, nullptr);
OXA_DEFINE_PARAMETER_INT32(oxa_policy_poller_WaitTimeout, "oxa_policy_poller", "WaitTimeout", 2000, nullptr);
OXA_DEFINE_PARAMETER_INT32(oxad_policy_Port, "oxad_policy", "Port", 1091, nullptr);
OXA_DEFINE_PARAMETER_INT32(Padding_DelayTm, "Padding", "DelayTm", 1, nullptr);
OXA_DEFINE_PARAMETER_INT32(Padding_Mode, "Padding", "Mode", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(nwtcp_ios_nw_read_max_len, "nwtcp", "ios_nw_read_max_len", 320000, nullptr);
OXA_DEFINE_PARAMETER_INT32(nwtcp_DebugLog, "nwtcp", "DebugLog", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(nwtcp_InfoLog, "nwtcp", "InfoLog", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(key_DebugLog, "key", "DebugLog", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(socket_DebugLog, "socket", "DebugLog", 0, nullptr);
OXA_DEFINE_PARAMETER_INT32(socket_InfoLog, "socket", "InfoLog", 0, nullptr);
// These three share one handler that ignores its arguments, so the new setting is available only
// by reading the parameter.
OXA_DEFINE_PARAMETER_INT32(vpn_TunnelConnLog, "vpn", "TunnelConnLog", 0, &::OnVpnTunnelLogChanged);
OXA_DEFINE_PARAMETER_INT32(vpn_TunnelStackLog, "vpn", "TunnelStackLog", 0, &::OnVpnTunnelLogChanged);
OXA_DEFINE_PARAMETER_INT32(vpn_TunnelRWLog, "vpn", "TunnelRWLog", 0, &::OnVpnTunnelLogChanged);
// Text parameters copy the default into the item and return a copy on each read, so a reader keeps
// a consistent text while another thread changes it.
OXA_DEFINE_PARAMETER_STRING(vpn_TunNamePrefix, "vpn", "TunNamePrefix", "oxatun", nullptr);
OXA_DEFINE_PARAMETER_STRING(vpn_ServiceAuthFile, "vpn", "ServiceAuthFile", "/etc/oxa/route-service.auth", nullptr);
OXA_DEFINE_PARAMETER_STRING(vpn_TunnelDnsServer, "vpn", "TunnelDnsServer", "114.114.114.114", nullptr);

}  // namespace param

namespace channel {

OXA_DEFINE_LOG_ITEM(global_interface, 0, "global", "interface", 1);
// GetDebugLogItem returns this item, so the two must be renamed together.
OXA_DEFINE_LOG_ITEM(debug_debug, 4, "debug", "debug", 1);
OXA_DEFINE_LOG_ITEM(system_epoll_port, 0, "system", "epoll_port", 0);
OXA_DEFINE_LOG_ITEM(system_Alarm, 4, "system", "Alarm", 0);
OXA_DEFINE_LOG_ITEM(module_Database, 4, "module", "Database", 0);
OXA_DEFINE_LOG_ITEM(socket_EpollPoller, 4, "socket", "EpollPoller", 0);
OXA_DEFINE_LOG_ITEM(socket_multiPoller, 4, "socket", "multiPoller", 0);
OXA_DEFINE_LOG_ITEM(socket_TRX, 4, "socket", "TRX", 0);
OXA_DEFINE_LOG_ITEM(NAT_HOLE_Debug, 4, "NAT_HOLE", "Debug", 0);
OXA_DEFINE_LOG_ITEM(NAT_HOLE_Infor, 4, "NAT_HOLE", "Infor", 1);
OXA_DEFINE_LOG_ITEM(vpn_Debug, 4, "vpn", "Debug", 0);
OXA_DEFINE_LOG_ITEM(vpn_DnsDebug, 4, "vpn", "DnsDebug", 0);
OXA_DEFINE_LOG_ITEM(vpn_Infor, 4, "vpn", "Infor", 0);
OXA_DEFINE_LOG_ITEM(Server_QuicServer, 4, "Server", "QuicServer", 0);
OXA_DEFINE_LOG_ITEM(test_enable_snmp_log, 4, "test", "enable_snmp_log", 0);
OXA_DEFINE_LOG_ITEM(hook_Chrome, 4, "hook", "Chrome", 0);
OXA_DEFINE_LOG_ITEM(db_MySQL, 4, "db", "MySQL", 0);

}  // namespace channel

// Empty on purpose: a call from elsewhere gives the linker a reference to this object. In a static
// library an object that nothing refers to may be left out, and its registrations would go with
// it.
void LinkRegisteredParameters() {}

// Lets callers reach this one item without knowing the channel namespace.
LogItem& GetDebugLogItem() { return channel::debug_debug(); }

}  // namespace oxa

namespace {
// Null until a switch is registered. It is a constant initialiser, so the handler can read it even
// while other static initialisers are still running.
std::atomic<PacketHistorySwitch> g_packet_history_switch{nullptr};
}  // namespace

// Fits only an int32_t parameter, because the untyped pointer is read as one.
int OnLogLevelChanged(const char*, const char*, const void*, const void* new_value) {
  int32_t level = *static_cast<const int32_t*>(new_value);
  // Only the upper end is limited: a level above LOG_FATAL becomes LOG_FATAL, while a negative
  // level is passed on unchanged.
  base::SetMinLogLevel(std::min<int32_t>(level, base::LOG_FATAL));
  return 0;
}

int OnPacketHistoryChanged(const char*, const char*, const void*, const void* new_value) {
  // One load serves both the test and the call, so the switch cannot turn null in between. Any
  // nonzero value means on: 2 and -1 both pass true.
  if (PacketHistorySwitch set = g_packet_history_switch.load())
    set(*static_cast<const int32_t*>(new_value) != 0);
  return 0;
}

// The new value is stored before a handler runs, so returning at once loses nothing.
int OnVpnTunnelLogChanged(const char*, const char*, const void*, const void*) { return 0; }

void RegisterPacketHistorySwitch(PacketHistorySwitch packet_history_switch) {
  // Stored before the value is read. The other way round, a change landing between the two steps
  // would find no switch to call and would be missed here too.
  g_packet_history_switch.store(packet_history_switch);
  // Passes on what was set before registration: a parameter already at 1 gives an immediate call
  // with true, the default 0 a call with false. A change at the same moment can call the switch
  // from another thread, so it must accept repeated and concurrent calls. A null switch just ends
  // the forwarding.
  if (packet_history_switch)
    packet_history_switch(oxa::param::system_enable_packet_history().value() != 0);
}

using namespace oxa::param;

// The test is on the sum: the defaults give 3 + 1 = 4, so true, while 0 and 0 give false. The
// counts are read one after the other, not as a single snapshot.
bool IsAppServerSlaveEnabled() {
  return system_AppServer_DlSlaveCnt().value() + system_AppServer_UlSlaveCnt().value() > 0;
}
// Unlike the checks against zero below, this one needs a positive value, so -1 counts as off.
bool IsMemoryDumpEnabled() { return system_memory_dump().value() > 0; }
bool IsClientMtuEnabled() { return system_client_mtu_enabled().value() != 0; }
// Writes the value directly, with no log line and no handler. The code-only mark does not block
// it, as that is checked only for changes coming from the file.
void SetIgnoreRecvNumberValue() { system_ignore_recv_number_value().set_value(1); }
bool IsLargeFlowControlWindowEnabled() { return test_enable_large_flowcontrol_window().value() != 0; }
bool IsUeL2TimeoutEnabled() { return system_enable_ue_L2_timeout().value() != 0; }
// TCP and UDP buffering are switched separately, and neither check looks at buffer_node_count.
// Both are on by default.
bool IsBufferTcpEnabled() { return system_buffer_tcp().value() != 0; }
bool IsBufferUdpEnabled() { return system_buffer_udp().value() != 0; }
bool IsFetchTcpEnabled() { return system_fetch_tcp().value() != 0; }
bool IsFetchUdpEnabled() { return system_fetch_udp().value() != 0; }
// Turning statistics off also turns this off: with enable_snmp_subagent at 1 and enable_statistic
// at 0 the result is false.
bool IsSnmpSubagentEnabled() {
  return test_enable_snmp_subagent().value() != 0 && test_enable_statistic().value() != 0;
}
bool IsStatisticEnabled() { return test_enable_statistic().value() != 0; }
// Any nonzero value gives true. As the parameter is code-only, a line in "logConfig.cfg" cannot
// alter this answer.
bool IsNullEncryptDisabled() { return system_null_encrypt_disabled().value() != 0; }
