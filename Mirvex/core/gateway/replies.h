// Inside the gateway folder only: the gateway's replies as the desktop keeps them.
#pragma once

#include "proto/Corvane-eDoklady-CZ.pb.h"
#include "verification/model.h"

namespace mirvex {

// The transaction of `reply` with its first document only, the one the desktop shows and
// exports: the others are dropped from `reply` before the conversion, so that a reply
// padded with empty documents (two bytes each on the wire, a whole record each in the
// model) costs no more than its parse.
velmor::Transaction transactionFromReply(::Transaction* reply);

}  // namespace mirvex
