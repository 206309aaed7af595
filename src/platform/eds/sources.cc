#include "platform/eds/sources.h"

#include <libedataserver/libedataserver.h>

#include <set>

#include "platform/eds/connect.h"
#include "platform/eds/glib_ptr.h"
#include "records/case_map.h"
#include "records/color.h"

namespace tolve::eds {

namespace {

CalendarType typeOf(const std::string& backend) {
  if (backend == "caldav" || backend == "google") return CalendarType::calDAV;
  if (backend == "ews" || backend == "exchange" || backend == "microsoft365") return CalendarType::exchange;
  if (backend == "webcal") return CalendarType::subscription;
  if (backend == "contacts" || backend == "birthdays") return CalendarType::birthday;
  return CalendarType::local;
}

void addAddresses(const std::string& list, std::vector<std::string>& out) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string one = list.substr(at, comma - at);
    one.erase(0, one.find_first_not_of(" \t"));
    one.erase(one.find_last_not_of(" \t") + 1);
    if (one.rfind("mailto:", 0) == 0 || one.rfind("MAILTO:", 0) == 0) one.erase(0, 7);
    if (!one.empty()) out.push_back(lowerCased(one));
    at = comma + 1;
  }
}

// The calendar fields of `book` as its source says them.
void describe(Book& book, ESourceRegistry* registry, ESource* source) {
  Calendar& c = book.calendar;
  c.identifier = book.uid;
  c.title = taken(e_source_dup_display_name(source));
  auto* extension = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
  c.color = colorFromHex(taken(e_source_selectable_dup_color(E_SOURCE_SELECTABLE(extension))));
  c.type = typeOf(taken(e_source_backend_dup_backend_name(extension)));
  c.isSubscribed = c.type == CalendarType::subscription || c.type == CalendarType::birthday;
  c.sourceTitle.clear();
  if (const gchar* parent = e_source_get_parent(source)) {
    Ref<ESource> account = Ref<ESource>::adopt(e_source_registry_ref_source(registry, parent));
    if (account) c.sourceTitle = taken(e_source_dup_display_name(account.get()));
  }
  if (book.client) book.emails = addressesOf(registry, source, book.client.get());
}

}  // namespace

std::vector<std::string> addressesOf(ESourceRegistry* registry, ESource* source, ECalClient* client) {
  std::vector<std::string> out;
  if (client) {
    gchar* value = nullptr;
    if (e_client_get_backend_property_sync(E_CLIENT(client), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &value,
                                           nullptr, nullptr))
      addAddresses(taken(value), out);
  }
  if (e_source_has_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND)) {
    auto* webdav = E_SOURCE_WEBDAV(e_source_get_extension(source, E_SOURCE_EXTENSION_WEBDAV_BACKEND));
    addAddresses(taken(e_source_webdav_dup_email_address(webdav)), out);
  }
  GList* identities = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY);
  for (GList* l = identities; l; l = l->next) {
    auto* identity = E_SOURCE_MAIL_IDENTITY(e_source_get_extension(E_SOURCE(l->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    addAddresses(taken(e_source_mail_identity_dup_address(identity)), out);
  }
  g_list_free_full(identities, g_object_unref);
  return out;
}

void refreshBooks(BookMap& books, ESourceRegistry* registry, MainLoop& loop) {
  GList* sources = e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_CALENDAR);
  std::set<std::string> present;
  for (GList* l = sources; l; l = l->next) {
    ESource* source = E_SOURCE(l->data);
    const std::string uid = e_source_get_uid(source);
    present.insert(uid);
    auto& book = books[uid];
    if (!book) {
      book = std::make_unique<Book>();
      book->uid = uid;
      book->source = Ref<ESource>::share(source);
    }
    describe(*book, registry, source);
  }
  g_list_free_full(sources, g_object_unref);
  for (auto it = books.begin(); it != books.end();) {
    if (present.count(it->first)) {
      ++it;
      continue;
    }
    closeBook(*it->second, loop);
    it = books.erase(it);
  }
}

}  // namespace tolve::eds
