#pragma once

// A calendar's components as EDS hands them over for an expression: the reply's
// strings parsed one at a time, each handed on before the next is parsed.

#include <libecal/libecal.h>

#include <functional>

#include "platform/eds/glib_ptr.h"

namespace tolve::eds {

// Calls `each` with every component of `client` that `sexp` matches, in the order EDS
// gives them (the order e_cal_client_get_object_list_sync keeps); a string that does
// not parse is skipped, as that call skips it. False, with `error` set, when EDS did
// not answer; then `each` has not been called. Any thread but the loop's (the call
// waits for its reply).
//
// Why not e_cal_client_get_object_list_sync: it parses every string before it
// returns, so a calendar's whole set of libical trees (4.5 times its text) and the
// reply's strings are alive at once, on each of the calendars read side by side.
bool eachObject(ECalClient* client, const char* sexp, const std::function<void(Ref<ICalComponent>)>& each,
                GlibError& error);

}  // namespace tolve::eds
