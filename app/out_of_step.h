#pragma once

// Raised when a session's replies no longer answer its commands one for one: bytes came
// that no command asked for, or a reply that cannot answer the command sent. The session
// has been closed; nothing it said may be taken as a verdict.

#include "lar/exception.h"

namespace smtp {

LAR_DECLARE_EXCEPTION(OutOfStep, lar::ProtocolException);

}  // namespace smtp
