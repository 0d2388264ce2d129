#pragma once
// The sending half of a bidirectional peer stream, as the pairing and
// seed-proof codecs use it: whole-buffer writes, then an end of stream that
// the peer reads after the last byte.

#include "orv-platform/io.hpp"

namespace orv::net {

class SendHalf : public platform::ByteWriter {
 public:
  // Nothing may be written after it.
  virtual platform::IoResult<void> finish() = 0;
};

}  // namespace orv::net
