// Trace events. This engine records none: the macros type-check their
// arguments and compile to nothing.
#ifndef BASE_TRACE_EVENT_H_
#define BASE_TRACE_EVENT_H_

#define BASE_TRACE_DISCARD_(...)              \
  do {                                         \
    if (false) {                               \
      [](auto&&...) {}(__VA_ARGS__);           \
    }                                          \
  } while (false)

#define TRACE_EVENT0(category, name) BASE_TRACE_DISCARD_(category, name)
#define TRACE_EVENT1(category, name, arg1_name, arg1_val) \
  BASE_TRACE_DISCARD_(category, name, arg1_name, arg1_val)
#define TRACE_EVENT2(category, name, arg1_name, arg1_val, arg2_name, arg2_val) \
  BASE_TRACE_DISCARD_(category, name, arg1_name, arg1_val, arg2_name, arg2_val)
#define TRACE_EVENT_INSTANT0(category, name, scope) BASE_TRACE_DISCARD_(category, name)
#define TRACE_EVENT_INSTANT1(category, name, scope, arg1_name, arg1_val) \
  BASE_TRACE_DISCARD_(category, name, arg1_name, arg1_val)
#define TRACE_EVENT_BEGIN0(category, name) BASE_TRACE_DISCARD_(category, name)
#define TRACE_EVENT_END0(category, name) BASE_TRACE_DISCARD_(category, name)

#endif  // BASE_TRACE_EVENT_H_
