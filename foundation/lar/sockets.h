#pragma once

// The whole socket layer: sockets, addresses, name resolution and waits.

#include "lar/host_entry.h"
#include "lar/socket.h"
#include "lar/socket_address.h"
#include "lar/socket_wait.h"
