/*
 * Keeps the default intent out of line, so changing it rebuilds no includer.
 */
#include "orv-net/net/attach.hpp"

namespace orv::net {

AttachIntent default_intent() { return AttachIntent::Control; }

}  // namespace orv::net
