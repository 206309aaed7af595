#pragma once

#include <mutex>
#include <string>

#include "channel/json.h"

namespace tolve {

// Guards standard output and nothing else. Always the innermost lock: holders take
// no other lock. Callers may hold their own lock while writing (the mixer does).
extern std::mutex outLock;

// Writes `message` as one line on standard output: serialised outside the lock,
// then the text and a line feed in two writes under `outLock`. Any thread may call.
// Never reports failure; a message that cannot be serialised is dropped.
void send(const Json& message);

// {"id": id, "ok": true, "result": result}
void reply(const Json& id, Json result);

// {"id": id, "ok": false, "error": message}
void fail(const Json& id, const std::string& message);

}  // namespace tolve
