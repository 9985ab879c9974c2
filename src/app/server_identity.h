// The server's identity as OPC clients and COM find it: CLSID, vendor, label, ProgID and
// version. Fixed for the life of the program; any thread may read it.
#pragma once

#include "platform/opckit/server_kind.h"

const opckit::ServerAttributes& serverIdentity();
