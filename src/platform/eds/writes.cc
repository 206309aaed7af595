#include "platform/eds/writes.h"

#include <cstdlib>
#include <set>

#include "platform/eds/component_edits.h"

namespace tolve::eds {

namespace {

std::optional<Error> addZones(Book& target, icalcomponent* c, const ZoneLookup& zones) {
  std::set<std::string> done;
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
    icalparameter* tzid = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER);
    const char* id = tzid ? icalparameter_get_tzid(tzid) : nullptr;
    if (!id || !done.insert(id).second) continue;
    ICalTimezone* zone = zones(id);
    if (!zone || zone == i_cal_timezone_get_utc_timezone()) continue;
    // libical's built-in zones carry a library prefix in their TZID; the calendar
    // gets the definition under the name the event uses.
    Ref<ICalComponent> definition = Ref<ICalComponent>::adopt(i_cal_timezone_get_component(zone));
    if (!definition) continue;
    RawPtr renamed = cloneOf(native(definition.get()));
    removeProperties(renamed.get(), ICAL_TZID_PROPERTY);
    icalcomponent_add_property(renamed.get(), icalproperty_new_tzid(id));
    Ref<ICalTimezone> named = Ref<ICalTimezone>::adopt(i_cal_timezone_new());
    if (!i_cal_timezone_set_component(named.get(), forEds(renamed.get()).get())) continue;
    GlibError error;
    if (!e_cal_client_add_timezone_sync(target.client.get(), named.get(), nullptr, error.out()))
      return error.failure("The time zone cannot be stored.");
  }
  return std::nullopt;
}

}  // namespace

Ref<ICalComponent> forEds(icalcomponent* c) {
  char* text = icalcomponent_as_ical_string_r(c);
  Ref<ICalComponent> out = Ref<ICalComponent>::adopt(i_cal_component_new_from_string(text));
  free(text);
  return out;
}

std::optional<Error> create(Book& target, icalcomponent* c, const ZoneLookup& zones) {
  if (auto failure = addZones(target, c, zones)) return failure;
  GlibError error;
  gchar* uid = nullptr;
  if (!e_cal_client_create_object_sync(target.client.get(), forEds(c).get(), E_CAL_OPERATION_FLAG_NONE, &uid,
                                       nullptr, error.out()))
    return error.failure("The event cannot be saved.");
  g_free(uid);
  return std::nullopt;
}

std::optional<Error> modify(Book& target, icalcomponent* c, ECalObjModType mod, const ZoneLookup& zones) {
  if (auto failure = addZones(target, c, zones)) return failure;
  GlibError error;
  if (!e_cal_client_modify_object_sync(target.client.get(), forEds(c).get(), mod, E_CAL_OPERATION_FLAG_NONE, nullptr,
                                       error.out()))
    return error.failure("The event cannot be saved.");
  return std::nullopt;
}

std::optional<Error> remove(Book& book, const std::string& uid, icalcomponent* override_) {
  GlibError error;
  std::string rid;
  if (override_) rid = taken(e_cal_util_component_get_recurid_as_string(forEds(override_).get()));
  const bool removed = e_cal_client_remove_object_sync(
      book.client.get(), uid.c_str(), override_ ? rid.c_str() : nullptr,
      override_ ? E_CAL_OBJ_MOD_ONLY_THIS : E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, nullptr, error.out());
  if (!removed) return error.failure("The event cannot be removed.");
  return std::nullopt;
}

}  // namespace tolve::eds
