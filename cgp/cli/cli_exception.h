#pragma once

// The exception of an error response of the CLI: its message is the server's status text,
// its code the response code (500, 512, ...).

#include "lar/exception.h"

namespace cgp {

LAR_DECLARE_EXCEPTION(CLIException, lar::ProtocolException);

}  // namespace cgp
