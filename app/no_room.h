#pragma once

// Raised when the helper has no room to check an address now: what it would wait on (the
// primary its check talks to, the lookups of primaries' host names, or its domain's queue)
// already holds up too many of the helper's places (PrimaryWatch::crowds_out), or its wait
// for the domain ran out while the domain's checks went on. The message says which ("Server
// mx.example.com (192.0.2.10) is holding up too many requests"). The request is refused for
// the mail server to ask again later, as the helper's full queue refuses it: nothing is
// cached, and nothing is accepted unchecked, since a primary that answers, however slowly or
// however much it is asked at once, keeps every verdict.

#include "lar/exception.h"

namespace smtp {

LAR_DECLARE_EXCEPTION(NoRoom, lar::Exception);

}  // namespace smtp
