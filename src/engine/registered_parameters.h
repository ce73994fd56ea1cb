// Every run-time parameter and static log channel the engine core registers,
// each existing with its default from load. Read a parameter with
// oxa::param::<group>_<name>().value() and write to a channel with
// LOGITEM_PRINTF(oxa::channel::<group>_<name>(), ...).
//
// Parameters that only another library reads are defined by that library in
// the same way (OXA_DEFINE_PARAMETER_INT32 in its own .cc file).
#ifndef ENGINE_REGISTERED_PARAMETERS_H_
#define ENGINE_REGISTERED_PARAMETERS_H_

#include "engine/log_item.h"
#include "engine/parameter_item.h"

namespace oxa {
namespace param {

OXA_DECLARE_PARAMETER_INT64(system_ue_max_log_size);
OXA_DECLARE_PARAMETER_INT32(system_logLevel);
OXA_DECLARE_PARAMETER_INT32(system_enable_packet_history);
OXA_DECLARE_PARAMETER_INT32(system_AppServer_DlSlaveCnt);
OXA_DECLARE_PARAMETER_INT32(system_AppServer_UlSlaveCnt);
OXA_DECLARE_PARAMETER_INT32(system_DumpAllL2Data);
OXA_DECLARE_PARAMETER_INT32(system_memory_dump);
OXA_DECLARE_PARAMETER_INT32(system_DumpHop);
OXA_DECLARE_PARAMETER_INT32(system_add_quic_reserve_bits_in_packet);
OXA_DECLARE_PARAMETER_INT32(system_net_closed);
OXA_DECLARE_PARAMETER_INT32(system_enable_l2_large_window);
OXA_DECLARE_PARAMETER_INT32(system_enable_bypass);
OXA_DECLARE_PARAMETER_INT32(system_ignore_recv_number_value);
OXA_DECLARE_PARAMETER_INT32(system_bypass_max_port);
OXA_DECLARE_PARAMETER_INT32(system_bypass_min_port);
OXA_DECLARE_PARAMETER_INT32(system_L2_enabled);
OXA_DECLARE_PARAMETER_INT32(system_max_L1_reconnect_count);
OXA_DECLARE_PARAMETER_INT32(system_app_server_enabled);
OXA_DECLARE_PARAMETER_INT32(system_bgw_enabled);
OXA_DECLARE_PARAMETER_INT32(system_buffer_node_count);
OXA_DECLARE_PARAMETER_INT32(system_buffer_tcp);
OXA_DECLARE_PARAMETER_INT32(system_buffer_udp);
OXA_DECLARE_PARAMETER_INT32(system_client_mtu_enabled);
OXA_DECLARE_PARAMETER_INT32(system_enable_ue_L2_timeout);
OXA_DECLARE_PARAMETER_INT32(system_null_encrypt_disabled);
OXA_DECLARE_PARAMETER_INT32(system_fetch_tcp);
OXA_DECLARE_PARAMETER_INT32(system_fetch_udp);
OXA_DECLARE_PARAMETER_INT32(system_increase_tolm_fd_number);
OXA_DECLARE_PARAMETER_INT32(system_key_exchange_interval);
OXA_DECLARE_PARAMETER_INT64(system_max_key_exchange_number);
OXA_DECLARE_PARAMETER_INT32(system_initial_max_tolm_fd_number);
OXA_DECLARE_PARAMETER_INT32(system_initial_tolm_fd_number);
OXA_DECLARE_PARAMETER_INT32(system_protocol_thread_num);
OXA_DECLARE_PARAMETER_INT32(system_quic_connection_timeout);
OXA_DECLARE_PARAMETER_INT32(system_quic_connection_timeout_ue);
OXA_DECLARE_PARAMETER_INT32(system_quic_chelo_timeout);
OXA_DECLARE_PARAMETER_INT32(system_relay_enabled);
OXA_DECLARE_PARAMETER_INT32(system_udp_repeater_enabled);
OXA_DECLARE_PARAMETER_INT32(system_init_database);
OXA_DECLARE_PARAMETER_INT32(monitor_epoll_loop_throughput);
OXA_DECLARE_PARAMETER_INT32(monitor_layer_one_slave);
OXA_DECLARE_PARAMETER_INT32(monitor_layer_two_thread_throughput);
OXA_DECLARE_PARAMETER_INT32(monitor_relay_port_throughput);
OXA_DECLARE_PARAMETER_INT32(monitor_rtt_statistic);
OXA_DECLARE_PARAMETER_INT32(monitor_server_endpoint_counter_statistic);
OXA_DECLARE_PARAMETER_INT32(monitor_total_online_user);
OXA_DECLARE_PARAMETER_INT32(test_enable_large_flowcontrol_window);
OXA_DECLARE_PARAMETER_INT32(test_enable_snmp_subagent);
OXA_DECLARE_PARAMETER_INT32(test_enable_statistic);
OXA_DECLARE_PARAMETER_INT32(test_key_client_msg_filter);
OXA_DECLARE_PARAMETER_INT32(test_param_provision_otap_mock_ret);
OXA_DECLARE_PARAMETER_INT32(test_L2DataTestEnd);
// The built-in socket test's target: an IPv4 address as a host-order
// number; 0 is not set.
OXA_DECLARE_PARAMETER_INT64(test_socket_test_target);
OXA_DECLARE_PARAMETER_INT32(DnsService_Port);
OXA_DECLARE_PARAMETER_INT32(DNSService_Workers);
OXA_DECLARE_PARAMETER_INT32(EAPService_Port);
OXA_DECLARE_PARAMETER_INT32(EAPService_Workers);
OXA_DECLARE_PARAMETER_INT32(ProxyService_TcpPort);
OXA_DECLARE_PARAMETER_INT32(ProxyService_UdpPort);
OXA_DECLARE_PARAMETER_INT32(ProxyService_Workers);
OXA_DECLARE_PARAMETER_INT32(oxa_policy_poller_WaitTimeout);
OXA_DECLARE_PARAMETER_INT32(oxad_policy_Port);
OXA_DECLARE_PARAMETER_INT32(Padding_DelayTm);
OXA_DECLARE_PARAMETER_INT32(Padding_Mode);
OXA_DECLARE_PARAMETER_INT32(nwtcp_ios_nw_read_max_len);
OXA_DECLARE_PARAMETER_INT32(nwtcp_DebugLog);
OXA_DECLARE_PARAMETER_INT32(nwtcp_InfoLog);
OXA_DECLARE_PARAMETER_INT32(key_DebugLog);
OXA_DECLARE_PARAMETER_INT32(socket_DebugLog);
OXA_DECLARE_PARAMETER_INT32(socket_InfoLog);
OXA_DECLARE_PARAMETER_INT32(vpn_TunnelConnLog);
OXA_DECLARE_PARAMETER_INT32(vpn_TunnelStackLog);
OXA_DECLARE_PARAMETER_INT32(vpn_TunnelRWLog);
// The TUN service: the device name prefix, the authorisation word's file and
// the DNS server set on the tunnel.
OXA_DECLARE_PARAMETER_STRING(vpn_TunNamePrefix);
OXA_DECLARE_PARAMETER_STRING(vpn_ServiceAuthFile);
OXA_DECLARE_PARAMETER_STRING(vpn_TunnelDnsServer);
}  // namespace param

namespace channel {

OXA_DECLARE_LOG_ITEM(global_interface);
OXA_DECLARE_LOG_ITEM(debug_debug);
OXA_DECLARE_LOG_ITEM(system_epoll_port);
OXA_DECLARE_LOG_ITEM(system_Alarm);
OXA_DECLARE_LOG_ITEM(module_Database);
OXA_DECLARE_LOG_ITEM(socket_EpollPoller);
OXA_DECLARE_LOG_ITEM(socket_multiPoller);
OXA_DECLARE_LOG_ITEM(socket_TRX);
OXA_DECLARE_LOG_ITEM(NAT_HOLE_Debug);
OXA_DECLARE_LOG_ITEM(NAT_HOLE_Infor);
OXA_DECLARE_LOG_ITEM(vpn_Debug);
OXA_DECLARE_LOG_ITEM(vpn_DnsDebug);
OXA_DECLARE_LOG_ITEM(vpn_Infor);
OXA_DECLARE_LOG_ITEM(Server_QuicServer);
OXA_DECLARE_LOG_ITEM(test_enable_snmp_log);
OXA_DECLARE_LOG_ITEM(hook_Chrome);
OXA_DECLARE_LOG_ITEM(db_MySQL);
}  // namespace channel

// Keeps this file's registrations in every binary that uses the registry
// (a static library only links the objects something refers to).
void LinkRegisteredParameters();

}  // namespace oxa

// Change handlers of the registered parameters.
// system:logLevel: base logging's minimum level becomes the new value,
// capped at 3; a negative value turns on verbose levels up to its negation.
int OnLogLevelChanged(const char* group, const char* name, const void* old_value,
                      const void* new_value);
// system:enable_packet_history: hands (value != 0) to the QUIC packet
// history switch once the QUIC core has registered it.
int OnPacketHistoryChanged(const char* group, const char* name, const void* old_value,
                           const void* new_value);
// The vpn tunnel log switches take effect by being read; nothing to do.
int OnVpnTunnelLogChanged(const char* group, const char* name, const void* old_value,
                          const void* new_value);

// The QUIC core sits above the engine core, so it registers its packet
// history setter here (SetPacketHistoryEnabled) instead of being called by
// name. The current value is applied at registration.
using PacketHistorySwitch = void (*)(bool enabled);
void RegisterPacketHistorySwitch(PacketHistorySwitch packet_history_switch);

// Plain reads of single parameters, true/false at the moment of the call.
bool IsAppServerSlaveEnabled();
bool IsMemoryDumpEnabled();
bool IsClientMtuEnabled();
// Sets system:ignore_recv_number_value to 1 (no handler, no log line).
void SetIgnoreRecvNumberValue();
bool IsLargeFlowControlWindowEnabled();
bool IsUeL2TimeoutEnabled();
bool IsBufferTcpEnabled();
bool IsBufferUdpEnabled();
bool IsFetchTcpEnabled();
bool IsFetchUdpEnabled();
bool IsSnmpSubagentEnabled();
bool IsStatisticEnabled();
bool IsNullEncryptDisabled();

#endif  // ENGINE_REGISTERED_PARAMETERS_H_
