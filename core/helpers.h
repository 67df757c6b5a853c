// The device core's small shared operations, one header per concern: the
// address record of channel openings (ui_addr.h), address texts and look-ups
// (addr.h), IPv4 numbers and the Internet checksum (ipv4.h), bounded strings
// (strings.h), Latin-1 conversions (latin1.h), whole-file helpers
// (file_helpers.h) and the GSM 7-bit codec (gsm7.h).
#pragma once
#include "core/addr.h"
#include "core/file_helpers.h"
#include "core/gsm7.h"
#include "core/ipv4.h"
#include "core/latin1.h"
#include "core/strings.h"
#include "core/ui_addr.h"
