#pragma once

// The SQLite access layer: connection, command, reader, database_error and quote.

#include "sqlite3x/command.h"
#include "sqlite3x/connection.h"
#include "sqlite3x/database_error.h"
#include "sqlite3x/quote.h"
#include "sqlite3x/reader.h"
