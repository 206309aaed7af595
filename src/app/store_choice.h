#pragma once

namespace tolve {

enum class StoreKind { vdir, eds };

// Which calendar store the helper uses: TOLVE_CALENDAR_STORE = "vdir" or "eds"; unset
// (or any other value): vdir when its root or khal's settings exist, else EDS when it
// is installed and a session bus is there, else vdir (a bare machine still gets the
// embedded default and its access request). Cheap: a few stat calls.
StoreKind chooseStore();

// Evolution Data Server is installed (its D-Bus services are known) and a session bus
// is there to activate them on. Cheap: a few stat calls, no connection.
bool edsReachable();

}  // namespace tolve
