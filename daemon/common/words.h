// What paneld and panelmenu take from their command lines and say in their messages
// alike, in one include for the daemons' own files: the messages and their escaping
// (messages.h), the clock (clock.h), paneld's socket for a device (socket_path.h) and an
// option's value (option_value.h). Host-only, ordinary C++; a new file includes the
// header it needs.
#ifndef DAEMON_COMMON_WORDS_H
#define DAEMON_COMMON_WORDS_H

#include "daemon/common/clock.h"
#include "daemon/common/messages.h"
#include "daemon/common/option_value.h"
#include "daemon/common/socket_path.h"

#endif
