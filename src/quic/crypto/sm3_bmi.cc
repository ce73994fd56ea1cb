// SM3's compression compiled with -mbmi -mbmi2 (this file alone), called
// only once the CPU is known to have them.
#include "quic/crypto/sm3_compress.h"
#include "quic/crypto/sm3_paths.h"

namespace net {

void Sm3CompressBlocksBmi(uint32_t v[8], const uint8_t* data, size_t blocks) {
  CompressBlocks(v, data, blocks);
}

}  // namespace net
