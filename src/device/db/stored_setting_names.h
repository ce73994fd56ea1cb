// Names under which provisioning data, key material and the schema version
// are stored. They are part of the file format: never change a text.
#ifndef DEVICE_DB_STORED_SETTING_NAMES_H_
#define DEVICE_DB_STORED_SETTING_NAMES_H_

#include <cstddef>
#include <string>

namespace oxa {

// host_bootstrap attributes of the bootstrap database.
inline constexpr char kBootstrapHostIdAttr[] = "korvane.oxad.host_id";
inline constexpr char kBootstrapProvisionStatusAttr[] = "korvane.oxad.provision_status";
// Half of the main database key: never logged.
inline constexpr char kBootstrapDeviceUuidAttr[] = "korvane.oxad.device_uuid";

// property attribute of the main database: decimal schema version.
inline constexpr char kDatabaseVersionAttr[] = "oxad.database.version";

// host_conn_key key names.
inline constexpr char kMasterKeyName[] = "korvane.key.master";
inline constexpr char kTransportKeyName[] = "korvane.key.transport";
inline constexpr char kAuthKeyName[] = "korvane.key.auth";

// host_config attributes of a host id.
inline constexpr char kGatewayAddrAttr[] = "korvane.oxa.gateway_addr";
inline constexpr char kL1CryptKeyAttr[] = "korvane.oxa.l1_crypt_key";
inline constexpr char kL2CryptKeyAttr[] = "korvane.oxa.l2_crypt_key";
inline constexpr char kL2TargetIdCountAttr[] = "korvane.oxa.l2_target_id_count";
// Entry i is stored under this prefix, "_" and decimal i.
inline constexpr char kL2TargetIdAttrPrefix[] = "korvane.oxa.l2_target_id";
inline constexpr char kStunServerHostAttr[] = "korvane.oxa.stun_server_host";
inline constexpr char kStunServerPortAttr[] = "korvane.oxa.stun_server_port";
// "korvane.oxa.l2_target_id_" + decimal |index|.
inline std::string L2TargetIdAttr(size_t index) {
  return std::string(kL2TargetIdAttrPrefix) + "_" + std::to_string(index);
}
// Defined with the others; nothing stores or reads it.
inline constexpr char kL2ClusterIdAttr[] = "korvane.oxa.l2_cluster_id";

}  // namespace oxa

#endif  // DEVICE_DB_STORED_SETTING_NAMES_H_
