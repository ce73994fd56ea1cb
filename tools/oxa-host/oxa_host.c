/* oxa-host: loads liboxa.so with dlopen and drives it the way the product's
 * user interface does. It reads a key=value configuration naming the engine's
 * 26 configuration keys, prints every event and status change as one line,
 * answers the engine's requests (provisioning information, the password:
 * from options, from files readable by their owner only, or from the
 * terminal without echo), starts the VPN on
 * request once Running, and on Ctrl-C stops the engine and waits for the
 * stopped indication.
 *
 * Callbacks run on the engine's thread: they only queue what they saw; the
 * main thread answers, so the engine never waits for the terminal. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "oxa/engine.h"

/* ---- names ---- */

static const char* Pick(const char* const* names, int count, int first, int value) {
  /* Maps a number to its name in a table whose entry 0 stands for |first|. With first 1, value 3
     reads entry 2. Values on either side of the table give "unknown", so a number this program
     does not know is printed rather than read out of bounds. */
  if (value < first || value - first >= count) return "unknown";
  return names[value - first];
}
/* Takes the count from sizeof, so |names| must be the array itself; a pointer would give a wrong
   count. */
#define PICK(names, first, value) Pick(names, (int)(sizeof(names) / sizeof(names[0])), first, value)

static const char* const kProvision[] = {"Null", "Unauthorized", "Authorized", "HostProhibited",
                                         "Locked"};
/* The positions are the engine's launch numbers, and other code here compares with them directly:
   3 Activating, 4 Activate_Failure, 5 Resuming, 6 Resume_Failure, 7 Running, 8 Provision_Abnormal,
   9 Runtime_Error, 10 Stopping. Inserting a name would shift every later one. */
static const char* const kLaunch[] = {"Null",           "Uninitialized", "Stoped",
                                      "Activating",     "Activate_Failure", "Resuming",
                                      "Resume_Failure", "Running",       "Provision_Abnormal",
                                      "Runtime_Error",  "Stopping"};
static const char* const kActivating[] = {
    "Waiting_Provision_Req", "OTAP_Authenticating", "L1_Activating",
    "EAP_Authenticating",    "L2_Activating",       "DownLoading_Policy",
    "Waiting_DatabaseKey",   "Saving_ProvisionInfo", "Saving_Policy"};
static const char* const kResuming[] = {"Waiting_Resume_Req", "Loading_ProvisionInfo",
                                        "L1_Resuming", "L2_Resuming", "Loaded_ProvisionInfo"};
static const char* const kStopping[] = {"Stopping_Begin", "Policy_Handler_Stopping",
                                        "Network_Engine_Stopping"};
static const char* const kNetwork[] = {"Normal", "Network_Not_Available"};
static const char* const kErrors[] = {
    "Not_RYL_User",           "Provision_Auth_Failed",    "Connect_Refuse",
    "Network_Not_Available",  "DB_Error",                 "IO_Error",
    "Compliance_Check_Failed", "EAP_Authorization_Failed", "OTAP_Authorization_Failed",
    "Load_Resume_Info_Failed", "L1_Activate_Failed",      "L1_Resume_Failed",
    "Decrypt_Database_Failed", "L2_Activate_Failed",      "L2_Resume_Failed",
    "Provision_Timeout",      "Check_DB_Version_Failed",  "Resume_Timeout"};
/* Numbered from 1, unlike the launch table. The main loop acts on 1 (NotProvisionedIndication), 2
   (ProvisionedIndication), 5 (SetUserCredentialReq) and 17 (DeviceStopedIndication) and just
   prints the others. */
static const char* const kEvents[] = {
    "NotProvisionedIndication", "ProvisionedIndication",   "DeviceProvisionReq",
    "DeviceStatusIndication",   "SetUserCredentialReq",    "SetUserCredentialResp",
    "DeviceResumeReq",          "DatabaseUnlockedIndication", "DatabaseLockedIndication",
    "DeviceStatusQuery",        "DeviceStatusAnswer",      "DevicePolicyUpdated",
    "UpdatedDevicePolicyWaiting", "DeviceProvisionResp",   "UserCredentialValidation",
    "DeviceResumeResp",         "DeviceStopedIndication",  "DeviceDelegationReq",
    "DeviceDelegationResp",     "DeviceCommonIndication"};

/* The meaning of a sub-status depends on the launch status, and so does its first number: 0 for
   Running and Stopping, 1 for the rest. Launch 4 with sub 11 gives "L1_Activate_Failed". NULL
   means that this launch status has no sub-status, and main then leaves out the slash too;
   "unknown" means the number is not in the table. */
static const char* SubStatusName(int launch, int sub) {
  switch (launch) {
    case 3: return PICK(kActivating, 1, sub);
    case 5: return PICK(kResuming, 1, sub);
    case 7: return PICK(kNetwork, 0, sub);
    case 10: return PICK(kStopping, 0, sub);
    case 4: case 6: case 9: return PICK(kErrors, 1, sub);
    default: return NULL;
  }
}

/* ---- configuration ---- */

enum Kind { TEXT, U32, U16, I32 };
/* Ties a configuration key to a field of EngineConfig by its offset. The size is used for text
   fields alone; for numbers it is 0 and the width follows from the kind, which therefore has to
   match the field's real type. */
struct Key {
  const char* name;
  enum Kind kind;
  size_t offset;
  size_t size;
};
/* Turning the field into a string makes the key in the file equal to the field's name, so renaming
   a field in EngineConfig also changes the file format. The null pointer sits inside sizeof and is
   never followed. */
#define TEXT_KEY(field) {#field, TEXT, offsetof(EngineConfig, field), sizeof(((EngineConfig*)0)->field)}
#define NUM_KEY(field, kind) {#field, kind, offsetof(EngineConfig, field), 0}
/* The size 26 is repeated in LoadConfig's search, so a new key means changing both. With fewer
   entries than that, the last ones would have a null name, which strcmp can't take. */
static const struct Key kKeys[26] = {
    TEXT_KEY(tolm_endpoint_hostname),      NUM_KEY(used_host_id, U32),
    TEXT_KEY(fgw),                         NUM_KEY(fgw_port, U16),
    TEXT_KEY(dev_prov_provision_url),      NUM_KEY(used_provision, I32),
    TEXT_KEY(tolm_endpoint_database_root), TEXT_KEY(tolm_endpoint_local_host),
    TEXT_KEY(dev_prov_dev_name),           TEXT_KEY(dev_prov_application_id),
    NUM_KEY(dev_prov_dev_minimum_mtu, U16), NUM_KEY(dev_prov_dev_is_jailbreak, I32),
    TEXT_KEY(dev_prov_dev_blue_tooth_mac), TEXT_KEY(dev_prov_dev_wifi_mac),
    TEXT_KEY(dev_prov_dev_imei),           TEXT_KEY(dev_prov_dev_type),
    TEXT_KEY(dev_prov_requirements),       TEXT_KEY(dev_prov_dev_manufacture),
    TEXT_KEY(dev_prov_dev_brand),          TEXT_KEY(dev_prov_dev_serial),
    TEXT_KEY(dev_prov_dev_model),          TEXT_KEY(dev_prov_dev_os_type),
    TEXT_KEY(dev_prov_dev_os_ver),         TEXT_KEY(dev_prov_dev_soft_ver),
    NUM_KEY(stun_client_off, U32),         TEXT_KEY(stun_server_host),
};

/* Works in place: it cuts the tail by writing terminators and returns a pointer past the leading
   blanks, into the same buffer. A text of blanks alone becomes "". */
static char* Trim(char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  char* end = s + strlen(s);
  while (end > s && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) *--end = '\0';
  return s;
}

/* Fills |config| from |path|; prints the first error with its line number. */
static int LoadConfig(const char* path, EngineConfig* config) {
  FILE* file = fopen(path, "r");
  if (!file) {
    fprintf(stderr, "oxa-host: cannot read %s: %s\n", path, strerror(errno));
    return -1;
  }
  /* A key the file does not name stays zero, which for a text field is the empty string. */
  memset(config, 0, sizeof(*config));
  char line[1024];
  int number = 0, status = 0;
  while (status == 0 && fgets(line, sizeof(line), file)) {
    ++number;
    char* text = Trim(line);
    /* A '#' starts a comment only as the first character after the blanks; later in a line it
       belongs to the value. */
    if (*text == '\0' || *text == '#') continue;
    /* The first equals sign ends the key, so a value may contain more of them, as in a URL with a
       query. */
    char* equals = strchr(text, '=');
    if (!equals) {
      fprintf(stderr, "oxa-host: %s:%d: expected key=value\n", path, number);
      status = -1;
      break;
    }
    *equals = '\0';
    char* key = Trim(text);
    char* value = Trim(equals + 1);
    const struct Key* found = NULL;
    for (int i = 0; i < 26; ++i)
      if (strcmp(kKeys[i].name, key) == 0) found = &kKeys[i];
    if (!found) {
      fprintf(stderr, "oxa-host: %s:%d: unknown key '%s'\n", path, number, key);
      status = -1;
      break;
    }
    char* base = (char*)config + found->offset;
    if (found->kind == TEXT) {
      /* A value may fill the whole array; the engine reads up to its end. */
      if (strlen(value) > found->size) {
        fprintf(stderr, "oxa-host: %s:%d: value of %s longer than %zu bytes\n", path, number, key,
                found->size);
        status = -1;
        break;
      }
      /* The terminator is not copied, since a value of full length leaves no room for it. */
      memcpy(base, value, strlen(value));
      continue;
    }
    char* end = NULL;
    errno = 0;
    long long n = strtoll(value, &end, 10);
    /* Refuses an empty value (end has not moved), trailing characters as in "80x", and numbers too
       large for long long. Base 10 is fixed, so "0x10" stops at the "x" and is refused as well. */
    int bad = errno != 0 || end == value || *end != '\0';
    /* The range is checked against the field's width before the cast below, which would otherwise
       wrap: 65536 in a U16 field would become 0. A negative number passes for I32 alone. */
    if (found->kind == U32) bad = bad || n < 0 || n > UINT32_MAX;
    if (found->kind == U16) bad = bad || n < 0 || n > UINT16_MAX;
    if (found->kind == I32) bad = bad || n < INT32_MIN || n > INT32_MAX;
    if (bad) {
      fprintf(stderr, "oxa-host: %s:%d: bad number for %s: '%s'\n", path, number, key, value);
      status = -1;
      break;
    }
    /* Copies exactly as many bytes as the kind has, through memcpy because |base| is a plain byte
       pointer into the structure. */
    if (found->kind == U32) { uint32_t v = (uint32_t)n; memcpy(base, &v, sizeof(v)); }
    if (found->kind == U16) { uint16_t v = (uint16_t)n; memcpy(base, &v, sizeof(v)); }
    if (found->kind == I32) { int32_t v = (int32_t)n; memcpy(base, &v, sizeof(v)); }
  }
  fclose(file);
  return status;
}

/* ---- what the engine told us, queued for the main thread ---- */

enum ItemKind { ITEM_EVENT, ITEM_STATUS, ITEM_INTERRUPT, ITEM_VPN };
/* One queued message. The kind tells which record is filled in; the others are zero, and
   ITEM_INTERRUPT carries none. */
struct Item {
  enum ItemKind kind;
  EngineEventRecord event;
  EngineStatusRecord status;
  VpnNotifyRecord vpn;
};
#define QUEUE_SIZE 256
/* A ring under queue_lock: queue_head is the oldest item and queue_count the number waiting. The
   next free slot is their sum modulo 256, so head 250 with 10 items waiting puts the new one in
   slot 4. */
static struct Item queue_items[QUEUE_SIZE];
static int queue_head = 0, queue_count = 0;
static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
/* Timed waits run on the monotonic clock (set up in main). */
static pthread_cond_t queue_cond;

static void Push(const struct Item* item) {
  pthread_mutex_lock(&queue_lock);
  /* When the ring is full the new item is dropped and the waiting ones are kept. Waiting for room
     instead would hold up the engine's thread, on which the callbacks run. */
  if (queue_count < QUEUE_SIZE) {
    queue_items[(queue_head + queue_count) % QUEUE_SIZE] = *item;
    ++queue_count;
  }
  pthread_cond_signal(&queue_cond);
  pthread_mutex_unlock(&queue_lock);
}

/* The next item; without one by |deadline| (when given), -1. */
static int Pop(struct Item* item, const struct timespec* deadline) {
  pthread_mutex_lock(&queue_lock);
  /* Tests the count again after each wake-up, because a condition wait may return without a
     signal. The deadline is a point in time, not a duration, so waiting again doesn't extend it.
     An item that arrives just as the time runs out is still delivered. Without a deadline the wait
     has no end. */
  while (queue_count == 0) {
    if (!deadline) {
      pthread_cond_wait(&queue_cond, &queue_lock);
    } else if (pthread_cond_timedwait(&queue_cond, &queue_lock, deadline) == ETIMEDOUT && queue_count == 0) {
      pthread_mutex_unlock(&queue_lock);
      return -1;
    }
  }
  *item = queue_items[queue_head];
  queue_head = (queue_head + 1) % QUEUE_SIZE;
  --queue_count;
  pthread_mutex_unlock(&queue_lock);
  return 0;
}

/* An absolute time on the clock queue_cond is set to use, so changing the system's date neither
   shortens nor lengthens a wait. The main loop keeps the result over several calls of Pop, and
   items handled in between do not push the deadline back. */
static struct timespec SecondsFromNow(long seconds) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}

static void OnEvent(EngineEventRecord record) {
  struct Item item = {.kind = ITEM_EVENT, .event = record};
  Push(&item);
}
static void OnStatus(EngineStatusRecord record) {
  struct Item item = {.kind = ITEM_STATUS, .status = record};
  Push(&item);
}
/* Prints at once on the engine's thread, while events and statuses are printed when the main
   thread takes them, so this line may appear ahead of items queued earlier. The record comes by
   pointer and is copied into the item before the callback returns. */
static void OnVpn(const VpnNotifyRecord* record) {
  printf("vpn: kind %d code %d\n", record->kind, record->code);
  fflush(stdout);
  struct Item item = {.kind = ITEM_VPN, .vpn = *record};
  Push(&item);
}

/* Filled and blocked in main before SignalThread starts; sigwait needs the signals blocked in
   every thread, or one of them could be ended by the default action. */
static sigset_t stop_signals;
static void* SignalThread(void* unused) {
  (void)unused;
  for (;;) {
    int signal_number = 0;
    /* Taking the signal in an ordinary thread, not in a handler, is what allows Push to lock a
       mutex. A further Ctrl-C queues another item, which RequestStop answers without a second
       StopEngine call. */
    if (sigwait(&stop_signals, &signal_number) == 0) {
      struct Item item = {.kind = ITEM_INTERRUPT};
      Push(&item);
    }
  }
  return NULL;
}

/* ---- answers ---- */

/* The first line of |path| into |out|: a regular file that its owner alone
 * may read, so that a secret never has to sit on a command line where ps
 * shows it. Returns 0, or -1 with a line naming the file (never its
 * content). */
static int ReadSecretFile(const char* option, const char* path, char* out, size_t size) {
  /* O_NOCTTY keeps a path that names a terminal from becoming the controlling one; such a path is
     then refused as not regular. */
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    fprintf(stderr, "oxa-host: %s: cannot open %s: %s\n", option, path, strerror(errno));
    return -1;
  }
  struct stat st;
  const char* refused = NULL;
  /* Looks at the open descriptor and not at the path, so the file that is checked is the one that
     is read even if the name is pointed elsewhere meanwhile. Modes 0600 and 0400 pass, 0640 does
     not. */
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    refused = "is not a regular file";
  else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    refused = "must not be accessible by group or others (chmod 600)";
  size_t used = 0;
  /* Reads until the file ends or the buffer is full but for its terminator, since one read may
     return less than asked. A refused file is not read at all, and an interrupted read is
     repeated. */
  while (!refused && used < size - 1) {
    ssize_t n = read(fd, out + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refused = "cannot be read";
    if (n <= 0) break;
    used += (size_t)n;
  }
  close(fd);
  out[used] = '\0';
  size_t line = strcspn(out, "\r\n");
  /* A full buffer without a line break means the end of the line was not seen. The file is
     refused, as a secret cut short would only fail later and further from its cause. */
  if (!refused && line == used && used == size - 1) refused = "holds a line longer than 255 bytes";
  if (refused) {
    /* Whatever was read before the refusal is wiped, so the caller's buffer holds no part of it. */
    memset(out, 0, size);
    fprintf(stderr, "oxa-host: %s: %s %s\n", option, path, refused);
    return -1;
  }
  /* Ends the string at the line break and also clears the rest of the file that came in with the
     same read. */
  memset(out + line, 0, size - line);
  return 0;
}

/* The option's value, or a line read from the terminal (without echo when
 * |secret|). Returns 0 on success. */
static int Ask(const char* option, const char* prompt, int secret, char* out, size_t size) {
  if (option) {
    snprintf(out, size, "%s", option);
    return 0;
  }
  /* Without a terminal nobody could answer the prompt, so this fails at once instead of reading
     from a pipe or file that happens to be standard input. */
  if (!isatty(STDIN_FILENO)) {
    fprintf(stderr, "oxa-host: %s needed, but no terminal and no option\n", prompt);
    return -1;
  }
  struct termios saved, quiet;
  if (secret) {
    tcgetattr(STDIN_FILENO, &saved);
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    /* TCSAFLUSH throws away input typed before the prompt, so that keys pressed earlier don't end
       up in the secret. */
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  fprintf(stderr, "%s: ", prompt);
  fflush(stderr);
  int ok = fgets(out, (int)size, stdin) != NULL;
  /* Echo is restored before the result is looked at, so the terminal is usable again after an end
     of input too. The newline stands in for the Enter key, which was not echoed. */
  if (secret) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    fputc('\n', stderr);
  }
  if (!ok) return -1;
  out[strcspn(out, "\r\n")] = '\0';
  return 0;
}

/* Asks the engine to stop, once; 0 when it cannot be stopped. */
static int RequestStop(int* stopping, bool (*stop_engine)(void)) {
  /* A stop already asked for counts as success, so callers need not test |stopping| first. */
  if (*stopping) return 1;
  printf("engine: StopEngine\n");
  fflush(stdout);
  /* The flag is set once the engine has accepted. On 0 the callers leave the main loop, since
     there is no stop to wait for. */
  if (!stop_engine()) return 0;
  *stopping = 1;
  return 1;
}

static void Usage(void) {
  fprintf(stderr,
          "usage: oxa-host --config FILE [--lib liboxa.so] [--username NAME]\n"
          "                [--pin PIN | --pin-file FILE] [--password KEY | --password-file FILE]\n"
          "                [--vpn [--vpn-stop-after SECONDS]] [--until-idle]\n"
          "  --pin-file, --password-file  the first line of FILE, which must be readable\n"
          "                by its owner only (mode 600): secrets stay off the command line\n"
          "  --vpn-stop-after  stop the VPN SECONDS after its start was reported and\n"
          "                wait (30 s at most) for the stop's report\n"
          "  --until-idle  stop the engine once it waits for nothing more (a failure\n"
          "                status or Running, or with --vpn-stop-after the VPN's\n"
          "                stop) and exit when it reports the stop\n");
}

int main(int argc, char** argv) {
  const char* config_path = NULL;
  const char* lib_path = NULL;
  const char* username = NULL;
  const char* pin = NULL;
  const char* password = NULL;
  /* What --pin-file and --password-file read, kept for the run: the engine
   * may ask again (a password that its policy refused). */
  static char pin_from_file[256], password_from_file[256];
  int want_vpn = 0, until_idle = 0;
  /* -1 means the option was not given; 0 is a real value and stops the VPN as soon as its start is
     reported. */
  long vpn_stop_after = -1;
  static const struct option options[] = {
      {"config", required_argument, NULL, 'c'}, {"lib", required_argument, NULL, 'l'},
      {"username", required_argument, NULL, 'u'}, {"pin", required_argument, NULL, 'p'},
      {"password", required_argument, NULL, 'k'}, {"vpn", no_argument, NULL, 'v'},
      {"until-idle", no_argument, NULL, 'i'},    {"help", no_argument, NULL, 'h'},
      {"vpn-stop-after", required_argument, NULL, 's'},
      {"pin-file", required_argument, NULL, 'P'}, {"password-file", required_argument, NULL, 'K'},
      {NULL, 0, NULL, 0}};
  /* Counts the direct option and the file option together, so giving both, or one of them twice,
     ends in the usage text and not in a silent choice. */
  int pin_given = 0, password_given = 0;
  for (int c; (c = getopt_long(argc, argv, "", options, NULL)) != -1;) {
    switch (c) {
      case 'c': config_path = optarg; break;
      case 'l': lib_path = optarg; break;
      case 'u': username = optarg; break;
      case 'p': pin = optarg; ++pin_given; break;
      case 'k': password = optarg; ++password_given; break;
      case 'P':
        if (ReadSecretFile("--pin-file", optarg, pin_from_file, sizeof(pin_from_file)) != 0) return 2;
        pin = pin_from_file;
        ++pin_given;
        break;
      case 'K':
        if (ReadSecretFile("--password-file", optarg, password_from_file,
                           sizeof(password_from_file)) != 0)
          return 2;
        password = password_from_file;
        ++password_given;
        break;
      case 'v': want_vpn = 1; break;
      case 'i': until_idle = 1; break;
      case 's': {
        char* end = NULL;
        errno = 0;
        vpn_stop_after = strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || vpn_stop_after < 0 || vpn_stop_after > 86400) {
          fprintf(stderr, "oxa-host: --vpn-stop-after needs 0 to 86400 seconds, not '%s'\n", optarg);
          return 2;
        }
        break;
      }
      default: Usage(); return 2;
    }
  }
  if (!config_path || (vpn_stop_after >= 0 && !want_vpn) || pin_given > 1 || password_given > 1) {
    Usage();
    return 2;
  }
  EngineConfig config;
  if (LoadConfig(config_path, &config) != 0) return 2;

  char default_lib[PATH_MAX];
  if (!lib_path) {
    /* liboxa.so sits beside this program in the build tree. */
    ssize_t n = readlink("/proc/self/exe", default_lib, sizeof(default_lib) - 1);
    /* readlink writes no terminator, which is why one byte was held back for it. */
    if (n <= 0) return 2;
    default_lib[n] = '\0';
    char* slash = strrchr(default_lib, '/');
    /* Replaces the program's name after the last slash: "/b/oxa-host" becomes "/b/liboxa.so". The
       link target is an absolute path, so there is a slash to find. */
    snprintf(slash + 1, sizeof(default_lib) - (size_t)(slash + 1 - default_lib), "liboxa.so");
    lib_path = default_lib;
  }
  /* RTLD_NOW resolves the library's functions here, so a missing dependency is reported now and
     not at some later call. */
  void* lib = dlopen(lib_path, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "oxa-host: %s\n", dlerror());
    return 1;
  }
/* Declares name_fn with the type that the header gives the function, so calls are checked against
   the real prototype. The address is stored through a void** because ISO C has no conversion from
   void* to a function pointer. It returns from the enclosing function on failure and so fits only
   in main. */
#define LOAD(name)                                      \
  __typeof__(&name) name##_fn;                          \
  *(void**)(&name##_fn) = dlsym(lib, #name);            \
  if (!name##_fn) {                                     \
    fprintf(stderr, "oxa-host: missing %s\n", #name);   \
    return 1;                                           \
  }
  /* All of the functions are looked up before the first one is called, so a library lacking one is
     refused before the engine has started. */
  LOAD(InitEngine);
  LOAD(SetConfig);
  LOAD(AddEventCallback);
  LOAD(AddStatusCallback);
  LOAD(AddVpnCallback);
  LOAD(StartEngine);
  LOAD(StopEngine);
  LOAD(EnterProvisionInfo);
  LOAD(SetPassword);
  LOAD(VerifyPassword);
  LOAD(StartVpn);
  LOAD(StopVpn);

  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  /* Must be the same clock as in SecondsFromNow, or the timed waits would compare unrelated times.
     The condition is set up before the signal thread and the callbacks can reach Push. */
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&queue_cond, &monotonic);
  pthread_condattr_destroy(&monotonic);

  /* Block the stop signals everywhere (the engine's threads inherit the
   * mask); one thread takes them with sigwait. */
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
  pthread_t signal_thread;
  pthread_create(&signal_thread, NULL, SignalThread, NULL);
  pthread_detach(signal_thread);

  /* The configuration and the callbacks are in place before StartEngine, so what the engine
     reports from its first moment on is queued. */
  InitEngine_fn();
  SetConfig_fn(&config);
  AddEventCallback_fn(OnEvent);
  AddStatusCallback_fn(OnStatus);
  AddVpnCallback_fn(OnVpn);
  printf("engine: StartEngine -> %d\n", StartEngine_fn());
  fflush(stdout);

  int stopping = 0, vpn_started = 0, exit_status = 0;
  /* With --vpn-stop-after: when to call StopVpn, then by when its report
   * must come. */
  enum { VPN_IDLE, VPN_TO_STOP, VPN_STOPPING, VPN_DONE } vpn_phase = VPN_IDLE;
  struct timespec vpn_deadline = {0, 0};
  for (;;) {
    struct Item item;
    /* A deadline is in force in these two phases alone; in the others Pop waits for as long as it
       takes. */
    int waiting = vpn_phase == VPN_TO_STOP || vpn_phase == VPN_STOPPING;
    if (Pop(&item, waiting ? &vpn_deadline : NULL) != 0) {
      /* Here the time running out is the planned end of the VPN's run, not an error. With
         --vpn-stop-after 5, StopVpn is called 5 seconds after the start report, and a new deadline
         then gives the stop report 30 seconds. */
      if (vpn_phase == VPN_TO_STOP) {
        printf("engine: StopVpn\n");
        fflush(stdout);
        StopVpn_fn();
        vpn_phase = VPN_STOPPING;
        vpn_deadline = SecondsFromNow(30);
        continue;
      }
      printf("oxa-host: no VPN stop report within 30 s\n");
      exit_status = 1;
      /* Leaving the waiting phases takes the deadline away; otherwise the expired one would make
         every later Pop on an empty queue return at once. Without --until-idle the program then
         goes on until Ctrl-C. */
      vpn_phase = VPN_DONE;
      if (until_idle && !RequestStop(&stopping, StopEngine_fn)) break;
      continue;
    }
    if (item.kind == ITEM_VPN) {
      /* Kind 0 is taken as the start report and kind 1 further down as the stop report. The first
         start report moves the phase on, so later ones do not restart the countdown. */
      if (vpn_stop_after >= 0 && vpn_phase == VPN_IDLE && item.vpn.kind == 0) {
        vpn_phase = VPN_TO_STOP;
        vpn_deadline = SecondsFromNow(vpn_stop_after);
      } else if (vpn_phase == VPN_STOPPING && item.vpn.kind == 1) {
        vpn_phase = VPN_DONE;
        if (item.vpn.code != 0) exit_status = 1;
        if (until_idle && !RequestStop(&stopping, StopEngine_fn)) break;
      }
      continue;
    }
    if (item.kind == ITEM_INTERRUPT) {
      /* Normally the loop goes on until the engine reports its stop; it is left right here if the
         engine can't be stopped. */
      if (!RequestStop(&stopping, StopEngine_fn)) break;
      continue;
    }
    if (item.kind == ITEM_STATUS) {
      int p = (int)item.status.provision_status, l = (int)item.status.launch_status,
          s = (int)item.status.launch_sub_status;
      const char* sub = SubStatusName(l, s);
      printf("status: %s/%s%s%s\n", PICK(kProvision, 0, p), PICK(kLaunch, 0, l), sub ? "/" : "",
             sub ? sub : "");
      fflush(stdout);
      /* Running may be reported more than once, for example after a change of its sub-status, and
         the flag keeps StartVpn to a single call. */
      if (l == 7 && want_vpn && !vpn_started) {
        vpn_started = 1;
        printf("engine: StartVpn -> %d\n", StartVpn_fn());
      }
      /* Running with a VPN to stop: idle once the VPN stopped. */
      int idle = l == 4 || l == 6 || (l == 7 && vpn_stop_after < 0) || l == 8 || l == 9;
      /* With |stopping| set, a status seen on the way down is printed but no longer changes the
         exit status. */
      if (until_idle && idle && !stopping) {
        /* Idle is either Running, which is a success, or one of the failure statuses 4, 6, 8 and
           9, which make the exit status 1. */
        if (l != 7) exit_status = 1;
        if (!RequestStop(&stopping, StopEngine_fn)) break;
      }
      continue;
    }
    int code = item.event.code;
    printf("event: %s%s%s\n", PICK(kEvents, 1, code), item.event.text[0] ? " " : "",
           item.event.text);
    fflush(stdout);
    char first[256], second[256];
    /* Once a stop was asked for, no more prompts appear. If no answer can be had, the request
       stays open and the loop goes on, so Ctrl-C still works. */
    if (code == 1 && !stopping) {
      if (Ask(username, "user name", 0, first, sizeof(first)) != 0 ||
          Ask(pin, "PIN", 1, second, sizeof(second)) != 0)
        continue;
      EnterProvisionInfo_fn(first, (int32_t)strlen(first), second, (int32_t)strlen(second));
      /* Clears the PIN from the stack once it is handed over. The option's own copy stays, as the
         engine may ask again. */
      memset(second, 0, sizeof(second));
    } else if ((code == 5 || code == 2) && !stopping) {
      if (Ask(password, code == 5 ? "new password" : "password", 1, first, sizeof(first)) != 0)
        continue;
      /* Event 5 asks for a new password to be set and event 2 for the existing one to be checked;
         both take it from the same option or prompt. */
      if (code == 5)
        SetPassword_fn(first, (int32_t)strlen(first));
      else
        VerifyPassword_fn(first, (int32_t)strlen(first));
      memset(first, 0, sizeof(first));
    } else if (code == 17 && stopping) {
      /* The stopped event ends the program only after a stop was asked for here; at any other time
         it is printed like the rest. */
      printf("engine: stopped\n");
      fflush(stdout);
      break;
    }
  }
  if (exit_status != 0) printf("oxa-host: the engine stopped after a failure status\n");
  fflush(stdout);
  /* The engine's threads run until the process ends. */
  _exit(exit_status);
}
