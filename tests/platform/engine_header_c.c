/* Compiles the public header as C (its layout assertions run here too) and
 * fills a configuration the way a C host would. */
#include "oxa/engine.h"

#include <string.h>

void oxa_c_fill_engine_config(EngineConfig* config);
void oxa_c_fill_records(EngineEventRecord* event, EngineStatusRecord* status,
                        VpnNotifyRecord* vpn);

void oxa_c_fill_engine_config(EngineConfig* config) {
  /* Zeroing first ends the short strings below and leaves any byte not set here as zero, so the
     C++ test reads known values. */
  memset(config, 0, sizeof(*config));
  strcpy(config->tolm_endpoint_hostname, "host-a");
  config->used_host_id = 0xFFFFFFFFu;
  config->fgw_port = 443;
  /* The array is filled to its last byte with no terminator, so the test can see that
     used_provision follows it directly. */
  memset(config->dev_prov_provision_url, 'u', sizeof(config->dev_prov_provision_url));
  config->used_provision = 0x11223344;
  strcpy(config->tolm_endpoint_database_root, "/var/db");
  config->dev_prov_dev_minimum_mtu = 1400;
  config->dev_prov_dev_is_jailbreak = -1;
  strcpy(config->dev_prov_dev_soft_ver, "1.2.3");
  config->stun_client_off = 1;
  memset(config->stun_server_host, 's', sizeof(config->stun_server_host));
}

/* Only the event is zeroed as a whole; the status and VPN records get their values field by field,
   so a field added to them must be set here too. */
void oxa_c_fill_records(EngineEventRecord* event, EngineStatusRecord* status,
                        VpnNotifyRecord* vpn) {
  memset(event, 0, sizeof(*event));
  event->code = 20;
  strcpy(event->text, "{\"type\":2,\"details\":\"abc\"}");
  status->provision_status = 1;
  status->launch_status = 2;
  status->launch_sub_status = 3;
  status->reserved = 0;
  vpn->kind = 4;
  vpn->code = -5;
  vpn->reserved = 0;
}
