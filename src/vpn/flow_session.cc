/*
 * Builds the record of a flow's two endpoints, with its log description made once in the
 * constructor.
 */
#include "vpn/flow_session.h"

#include <utility>

namespace net {

namespace {

std::string Describe(const std::string& dest_host, uint32_t dest_port,
                     const std::string& source_host, uint32_t source_port) {
  // Ports print as the unsigned 16-bit values they are on the wire.
  return "dest:source(" + dest_host + ":" + std::to_string(static_cast<uint16_t>(dest_port)) +
         ";" + source_host + ":" + std::to_string(static_cast<uint16_t>(source_port)) + " )";
}

}  // namespace

// The arguments are moved from, so Describe reads the members instead; description_ is declared
// last, which means they are already initialized when it runs.
FlowSession::FlowSession(std::string dest_host, uint32_t dest_port, std::string source_host,
                         uint32_t source_port)
    : dest_host_(std::move(dest_host)),
      dest_port_(dest_port),
      source_host_(std::move(source_host)),
      source_port_(source_port),
      description_(Describe(dest_host_, dest_port_, source_host_, source_port_)) {}

}  // namespace net
