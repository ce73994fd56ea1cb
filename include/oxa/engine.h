/*
 * oxa engine: the C interface a host application drives the engine through.
 *
 * Twenty functions with C linkage, the host configuration record and the
 * three records the engine hands back to the host's callbacks. All records
 * are packed: fields follow each other without gaps, so the 32-bit integer
 * at offset 262 of EngineConfig is not 4-aligned. Read it through the field,
 * never through a pointer to it.
 *
 * Order of use: InitEngine once; then SetConfig and the callback
 * registrations; then StartEngine.
 *
 * Callbacks: event and status callbacks run on the engine's device-endpoint
 * thread, one event at a time, in registration order, while the engine holds
 * its callback list locked for reading. A callback must therefore never add
 * or remove callbacks (AddEventCallback, RemoveEventCallback,
 * AddStatusCallback, RemoveStatusCallback): it would wait on itself for ever.
 * VPN callbacks run on the engine's TUN-service thread.
 */
#ifndef OXA_ENGINE_H_
#define OXA_ENGINE_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define OXA_EXPORT __attribute__((visibility("default")))
#else
#define OXA_EXPORT
#endif

#ifdef __cplusplus
#define OXA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define OXA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/*
 * Host configuration, passed by pointer to SetConfig. Each field becomes the
 * configuration entry of the same name. Character arrays hold NUL-terminated
 * text; the engine reads each up to its first NUL and never past its end, so
 * an array filled to its last byte gives a value of exactly its length.
 * "tolm_endpoint_local_host" is replaced at start by the default-route
 * adapter's address (or "0.0.0.0"), whatever the host put there.
 */
typedef struct EngineConfig {
  char tolm_endpoint_hostname[64];       /*    0 */
  uint32_t used_host_id;                 /*   64 */
  char fgw[64];                          /*   68 */
  uint16_t fgw_port;                     /*  132 */
  char dev_prov_provision_url[128];      /*  134 */
  int32_t used_provision;                /*  262, unaligned */
  char tolm_endpoint_database_root[128]; /*  266 */
  char tolm_endpoint_local_host[16];     /*  394 */
  char dev_prov_dev_name[128];           /*  410 */
  char dev_prov_application_id[128];     /*  538 */
  uint16_t dev_prov_dev_minimum_mtu;     /*  666 */
  int32_t dev_prov_dev_is_jailbreak;     /*  668 */
  char dev_prov_dev_blue_tooth_mac[64];  /*  672 */
  char dev_prov_dev_wifi_mac[64];        /*  736 */
  char dev_prov_dev_imei[128];           /*  800 */
  char dev_prov_dev_type[64];            /*  928 */
  char dev_prov_requirements[128];       /*  992 */
  char dev_prov_dev_manufacture[64];     /* 1120 */
  char dev_prov_dev_brand[32];           /* 1184 */
  char dev_prov_dev_serial[128];         /* 1216 */
  char dev_prov_dev_model[128];          /* 1344 */
  char dev_prov_dev_os_type[64];         /* 1472 */
  char dev_prov_dev_os_ver[128];         /* 1536 */
  char dev_prov_dev_soft_ver[16];        /* 1664 */
  uint32_t stun_client_off;              /* 1680, > 0: no STUN client */
  char stun_server_host[128];            /* 1684 */
} EngineConfig;

/* One engine event. text is NUL-terminated; it is empty (all zero) for
 * every event but the layer-one by-pass result (code 20, indication type 2),
 * which carries {"type":<n>,"details":"<text>"}. */
typedef struct EngineEventRecord {
  int32_t code; /* the engine's event type */
  char text[512];
} EngineEventRecord;

/* The device status triple, reported on each change. */
typedef struct EngineStatusRecord {
  uint32_t provision_status;
  uint32_t launch_status;
  uint32_t launch_sub_status;
  uint32_t reserved; /* 0 */
} EngineStatusRecord;

/* A VPN notification from the engine's TUN service. */
typedef struct VpnNotifyRecord {
  int32_t kind;
  int32_t code;
  int64_t reserved; /* 0 */
} VpnNotifyRecord;

#pragma pack(pop)

/* Each call gets its own copy of the record. */
typedef void (*EngineEventCallback)(EngineEventRecord record);
typedef void (*EngineStatusCallback)(EngineStatusRecord record);
/* The record is valid for the duration of the call only. */
typedef void (*VpnNotifyCallback)(const VpnNotifyRecord* record);

/* Creates the engine and runs its start-up on the calling thread. */
OXA_EXPORT void InitEngine(void);
/* Replaces the whole configuration; not while a start is under way. */
OXA_EXPORT void SetConfig(const EngineConfig* config);
/* A callback may be added more than once; remove takes the first entry. */
OXA_EXPORT void AddEventCallback(EngineEventCallback callback);
OXA_EXPORT void RemoveEventCallback(EngineEventCallback callback);
OXA_EXPORT void AddStatusCallback(EngineStatusCallback callback);
OXA_EXPORT void RemoveStatusCallback(EngineStatusCallback callback);
OXA_EXPORT void AddVpnCallback(VpnNotifyCallback callback);
OXA_EXPORT void RemoveVpnCallback(VpnNotifyCallback callback);
/* 2 starting (a start thread runs), 0 started, 3 already started. */
OXA_EXPORT int32_t StartEngine(void);
/* false when the engine was never started; otherwise asks it to stop and
 * returns at once (the status callbacks report the stop). */
OXA_EXPORT bool StopEngine(void);
/* The device's host id while started, else 0xFFFFFFFF. */
OXA_EXPORT uint32_t GetHostId(void);
/* The strings are taken by the given lengths, not up to a NUL. */
OXA_EXPORT void EnterProvisionInfo(const char* username, int32_t username_length,
                                   const char* pin, int32_t pin_length);
OXA_EXPORT void SetPassword(const char* key, int32_t length);
OXA_EXPORT void VerifyPassword(const char* key, int32_t length);
/* Always 0. */
OXA_EXPORT int32_t StartVpn(void);
OXA_EXPORT void StopVpn(void);
/* Runs the built-in socket test on the calling thread. */
OXA_EXPORT void StartTest(int32_t turn_count);
OXA_EXPORT void ToggleByPassQuicL1(int32_t value, int32_t on);
OXA_EXPORT void ToggleProxyLocalSubnet(int32_t on);
OXA_EXPORT void ToggleRemoteDNS(int32_t on);

#ifdef __cplusplus
}  /* extern "C" */
#endif

/* The layout is the contract with the host: check it in every language that
 * includes this header. */
OXA_STATIC_ASSERT(offsetof(EngineConfig, tolm_endpoint_hostname) == 0, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, used_host_id) == 64, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, fgw) == 68, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, fgw_port) == 132, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_provision_url) == 134, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, used_provision) == 262, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, tolm_endpoint_database_root) == 266, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, tolm_endpoint_local_host) == 394, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_name) == 410, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_application_id) == 538, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_minimum_mtu) == 666, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_is_jailbreak) == 668, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_blue_tooth_mac) == 672, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_wifi_mac) == 736, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_imei) == 800, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_type) == 928, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_requirements) == 992, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_manufacture) == 1120, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_brand) == 1184, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_serial) == 1216, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_model) == 1344, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_os_type) == 1472, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_os_ver) == 1536, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, dev_prov_dev_soft_ver) == 1664, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, stun_client_off) == 1680, "EngineConfig layout");
OXA_STATIC_ASSERT(offsetof(EngineConfig, stun_server_host) == 1684, "EngineConfig layout");
OXA_STATIC_ASSERT(sizeof(EngineConfig) == 1812, "EngineConfig size");
OXA_STATIC_ASSERT(offsetof(EngineEventRecord, code) == 0, "EngineEventRecord layout");
OXA_STATIC_ASSERT(offsetof(EngineEventRecord, text) == 4, "EngineEventRecord layout");
OXA_STATIC_ASSERT(sizeof(EngineEventRecord) == 516, "EngineEventRecord size");
OXA_STATIC_ASSERT(offsetof(EngineStatusRecord, provision_status) == 0, "EngineStatusRecord layout");
OXA_STATIC_ASSERT(offsetof(EngineStatusRecord, launch_status) == 4, "EngineStatusRecord layout");
OXA_STATIC_ASSERT(offsetof(EngineStatusRecord, launch_sub_status) == 8, "EngineStatusRecord layout");
OXA_STATIC_ASSERT(offsetof(EngineStatusRecord, reserved) == 12, "EngineStatusRecord layout");
OXA_STATIC_ASSERT(sizeof(EngineStatusRecord) == 16, "EngineStatusRecord size");
OXA_STATIC_ASSERT(offsetof(VpnNotifyRecord, kind) == 0, "VpnNotifyRecord layout");
OXA_STATIC_ASSERT(offsetof(VpnNotifyRecord, code) == 4, "VpnNotifyRecord layout");
OXA_STATIC_ASSERT(offsetof(VpnNotifyRecord, reserved) == 8, "VpnNotifyRecord layout");
OXA_STATIC_ASSERT(sizeof(VpnNotifyRecord) == 16, "VpnNotifyRecord size");
OXA_STATIC_ASSERT(sizeof(bool) == 1, "StopEngine returns one byte");

#undef OXA_STATIC_ASSERT

#endif /* OXA_ENGINE_H_ */
