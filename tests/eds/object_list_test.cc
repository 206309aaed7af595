// A calendar's list read through the client's own D-Bus call, against the library's
// own list (e_cal_client_get_object_list_sync) on the test run's private EDS: the same
// components in the same order, and the same refusal of an expression it cannot run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/eds_client.h"
#include "platform/eds/object_list.h"

namespace tolve::eds {
namespace {

// Must keep the prefix "objectlist-": SetUp and TearDown remove sources by it.
const char* const kCalendar = "objectlist-cal";

// Two series (one with overrides, given before and after its other components) and
// plain events, one with a summary beyond ASCII.
const char* const kEvents[] = {
    "BEGIN:VEVENT\r\nUID:series-a\r\nDTSTART:20250303T100000Z\r\nDTEND:20250303T110000Z\r\n"
    "RRULE:FREQ=DAILY;COUNT=9\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-a\r\nRECURRENCE-ID:20250305T100000Z\r\nDTSTART:20250305T120000Z\r\n"
    "DTEND:20250305T130000Z\r\nSUMMARY:Standup, later\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-a\r\nRECURRENCE-ID:20250307T100000Z\r\nDTSTART:20250307T090000Z\r\n"
    "DTEND:20250307T093000Z\r\nSUMMARY:Standup, early\r\nEND:VEVENT\r\n",
    "BEGIN:VEVENT\r\nUID:plain-b\r\nDTSTART:20250304T080000Z\r\nDTEND:20250304T090000Z\r\n"
    "SUMMARY:Frühstück mit Zoë\r\nEND:VEVENT\r\n",
    "BEGIN:VEVENT\r\nUID:series-c\r\nDTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250311\r\n"
    "RRULE:FREQ=WEEKLY\r\nSUMMARY:Bins\r\nEND:VEVENT\r\n",
    "BEGIN:VEVENT\r\nUID:plain-d\r\nDTSTART:20250306T150000Z\r\nSUMMARY:Call\r\nEND:VEVENT\r\n",
};

// The string from i_cal_component_as_ical_string() is the caller's to free with g_free(). A null
// one becomes an empty text.
std::string textOf(ICalComponent* component) {
  gchar* text = i_cal_component_as_ical_string(component);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// On failure the list is empty and `error` is set, so callers have to look at `error` to tell that
// from a calendar with no match.
std::vector<std::string> libraryList(ECalClient* client, const char* sexp, GlibError& error) {
  std::vector<std::string> out;
  GSList* objects = nullptr;
  if (!e_cal_client_get_object_list_sync(client, sexp, &objects, nullptr, error.out())) return out;
  for (GSList* l = objects; l; l = l->next) out.push_back(textOf(I_CAL_COMPONENT(l->data)));
  // The caller owns both the list and a reference to each component, so both are released once the
  // texts are copied.
  g_slist_free_full(objects, g_object_unref);
  return out;
}

// `read` reports success apart from the list, because an empty list is also a valid answer, as for
// an unknown uid. Each component is handed to the callback as an owning Ref and only its text is
// kept.
std::vector<std::string> ownList(ECalClient* client, const char* sexp, GlibError& error, bool& read) {
  std::vector<std::string> out;
  read = eachObject(client, sexp, [&](Ref<ICalComponent> component) { out.push_back(textOf(component.get())); }, error);
  return out;
}

struct EdsObjectList : ::testing::Test {
  e2e::EdsClient* eds = e2e::EdsClient::shared();
  ECalClient* client = nullptr;
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, with both
    // pointers null. That is why it checks them.
    if (!eds) GTEST_SKIP() << "no private EDS (scripts/test.sh starts one)";
    // Removes what a run that ended before its TearDown may have left.
    eds->removeSources("objectlist-");
    e2e::EdsClient::Source source;
    source.uid = kCalendar;
    source.title = "Object list";
    eds->createCalendar(source);
    eds->clear(kCalendar);  // what an earlier run left in the calendar's file
    for (const char* ics : kEvents) eds->add(kCalendar, ics);
    client = eds->connect(kCalendar);
  }
  void TearDown() override {
    // connect() gave this reference to the test, and it is dropped before the calendar behind it
    // is removed.
    if (client) g_object_unref(client);
    if (eds) eds->removeSources("objectlist-");
  }
};

TEST_F(EdsObjectList, GivesTheComponentsOfTheLibrarysListInItsOrder) {
  size_t stored = 0;
  for (const std::string ics : kEvents) {
    // Counts components, not strings: the first string holds a master and two overrides, the other
    // three one event each, so `stored` becomes 6.
    for (size_t at = ics.find("BEGIN:VEVENT"); at != std::string::npos; at = ics.find("BEGIN:VEVENT", at + 1)) ++stored;
  }
  for (const char* sexp : {"#t", "(uid? \"series-a\")", "(uid? \"plain-b\")", "(uid? \"none\")"}) {
    SCOPED_TRACE(sexp);
    GlibError libraryError, ownError;
    bool read = false;
    const std::vector<std::string> library = libraryList(client, sexp, libraryError);
    const std::vector<std::string> own = ownList(client, sexp, ownError, read);
    // Without a good list from the library there is nothing to compare with, so the test stops
    // here.
    ASSERT_FALSE(libraryError) << libraryError.message("");
    EXPECT_TRUE(read) << ownError.message("");
    EXPECT_EQ(own, library);
    if (std::string(sexp) == "#t") {
      // Guards against both lists being equal but incomplete: "#t" matches everything, so all six
      // components must come back, overrides included.
      EXPECT_EQ(own.size(), stored);
    }
  }
}

TEST_F(EdsObjectList, RefusesAnExpressionAsTheLibrarysListDoes) {
  const char* sexp = "(no-such-function \"x\")";
  GlibError libraryError, ownError;
  bool read = true;
  libraryList(client, sexp, libraryError);
  const std::vector<std::string> own = ownList(client, sexp, ownError, read);
  // The comparisons below read the library's error through its pointer, so it has to exist.
  ASSERT_TRUE(libraryError) << "the library's list ran it";
  EXPECT_FALSE(read);
  // The callback must not have been given a component before the refusal.
  EXPECT_TRUE(own.empty());
  EXPECT_EQ(ownError.message(""), libraryError.message(""));
  // One side is made a std::string so that the texts are compared and not two pointers.
  EXPECT_EQ(g_quark_to_string(ownError.get()->domain), std::string(g_quark_to_string(libraryError.get()->domain)));
  EXPECT_EQ(ownError.get()->code, libraryError.get()->code);
}

}  // namespace
}  // namespace tolve::eds
