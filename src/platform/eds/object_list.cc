#include "platform/eds/object_list.h"

#include <libedataserver/libedataserver.h>

namespace tolve::eds {

namespace {

// The client's own proxy of its calendar's D-Bus object: the list's call made on it
// goes to the backend the client opened, with the client's timeout.
GDBusProxy* proxyOf(ECalClient* client) {
  EClientClass* klass = E_CLIENT_GET_CLASS(client);
  return klass && klass->get_dbus_proxy ? klass->get_dbus_proxy(E_CLIENT(client)) : nullptr;
}

// The library's own list, for a client that gives no proxy: whole, then handed on.
bool eachOfList(ECalClient* client, const char* sexp, const std::function<void(Ref<ICalComponent>)>& each,
                GlibError& error) {
  GSList* objects = nullptr;
  if (!e_cal_client_get_object_list_sync(client, sexp, &objects, nullptr, error.out())) return false;
  for (GSList* l = objects; l; l = l->next) each(Ref<ICalComponent>::adopt(I_CAL_COMPONENT(l->data)));
  g_slist_free(objects);
  return true;
}

}  // namespace

bool eachObject(ECalClient* client, const char* sexp, const std::function<void(Ref<ICalComponent>)>& each,
                GlibError& error) {
  GDBusProxy* proxy = proxyOf(client);
  if (!proxy) return eachOfList(client, sexp, each, error);
  gchar* valid = e_util_utf8_make_valid(sexp);
  GError* failed = nullptr;
  GVariant* reply = g_dbus_proxy_call_sync(proxy, "GetObjectList", g_variant_new("(s)", valid),
                                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failed);
  g_free(valid);
  if (!reply) {
    // The backend's own message, as the library's call gives it, without GDBus's prefix.
    g_dbus_error_strip_remote_error(failed);
    g_propagate_error(error.out(), failed);
    return false;
  }
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
    g_variant_unref(reply);
    g_set_error_literal(error.out(), G_DBUS_ERROR, G_DBUS_ERROR_INVALID_SIGNATURE,
                        "The calendar store (Evolution Data Server) gave an unexpected answer.");
    return false;
  }
  // The strings are read in place, in the reply's own buffer.
  GVariantIter* strings = nullptr;
  g_variant_get(reply, "(as)", &strings);
  const gchar* text = nullptr;
  while (g_variant_iter_next(strings, "&s", &text))
    if (ICalComponent* component = i_cal_component_new_from_string(text)) each(Ref<ICalComponent>::adopt(component));
  g_variant_iter_free(strings);
  g_variant_unref(reply);
  return true;
}

}  // namespace tolve::eds
