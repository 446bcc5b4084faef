// Short Portuguese messages for the extractor's English error texts.
#pragma once

#include "base/error.h"

namespace moxel::social {

// The user-facing form of an extraction error. A deadline anywhere in the cause chain wins over
// any text; otherwise the first known phrase (ignoring case) picks the message. The original
// error stays reachable as the cause, so its kind can still be tested. An error that matches
// nothing comes back unchanged.
Error Amigavel(const Error& err);

}  // namespace moxel::social
