// "logConfig.cfg": a file in the working directory whose param lines set
// run-time parameters and log switches while the engine runs. The thread
// "LogConfigWatchTread" (an I/O loop) reads it when watching starts and five
// seconds after a change (one read for a burst of changes); every parameter
// change and change handler the file causes runs on that thread.
#ifndef ENGINE_LOG_CONFIG_WATCH_H_
#define ENGINE_LOG_CONFIG_WATCH_H_

#include <cstdint>

namespace oxa {

constexpr char kLogConfigFileName[] = "logConfig.cfg";
constexpr char kLogConfigWatchThreadName[] = "LogConfigWatchTread";
// Delay between a change and the read: an editor's burst of writes is
// applied once, with the file as it stands then.
constexpr int64_t kLogConfigRereadDelayMs = 5000;

}  // namespace oxa

// Watches the current directory's logConfig.cfg (InitEngine calls it; a
// second call does nothing).
void StartLogConfigWatch();

#endif  // ENGINE_LOG_CONFIG_WATCH_H_
