#pragma once

// Loading the router table (router_table.h) from the mail server's settings files, through
// the parser's router mode. Takes router_mutex() for its whole run.

namespace cgp {

// (Re)loads the router table when Settings/Router.data changed since the last load. True when
// it loaded; false when Router.data is missing or unchanged, when Router.settings cannot be
// read, or when Router.data cannot be opened or holds a syntax error (the table in place is
// then kept, and the next call tries again).
bool load_router();

}  // namespace cgp
