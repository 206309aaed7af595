/*
 * Lays the same weekly series and single event into one of two stores behind the TestStore
 * interface: a directory tree of .ics files, or calendars in a running EDS. fresh() has to run
 * before the other methods are of use, since it makes the directory or the UID prefix that paths
 * and identifiers are built from. The directory store reads and writes its files directly, while
 * the EDS store makes changes through its client and reads the calendar's file back. Each store
 * also gives the environment that points a helper at it and the calendar list expected in return.
 */
#include "e2e/test_store.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "e2e/eds_client.h"

namespace e2e {

namespace fs = std::filesystem;

// Entries of `lines` come without a line ending, as CRLF is added here, and are neither escaped
// nor folded. The fixed DTSTAMP makes equal arguments give equal text.
std::string vevent(const std::string& uid, const std::vector<std::string>& lines) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                    "\r\nDTSTAMP:20250101T000000Z\r\n";
  for (const std::string& line : lines) out += line + "\r\n";
  return out + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Line endings stay as stored, which the CRLF search in EdsTestStore::stored relies on. A file
// that cannot be opened reads as "", just like an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string nameOf(StoreKind kind) { return kind == StoreKind::vdir ? "vdir" : "eds"; }

namespace {

// COUNT=5 gives 3, 10, 17, 24 and 31 March. The times are in UTC, so the event needs no VTIMEZONE.
const std::vector<std::string> kStandup = {"DTSTART:20250303T100000Z", "DTEND:20250303T103000Z",
                                           "RRULE:FREQ=WEEKLY;COUNT=5", "SUMMARY:Standup",
                                           "URL:https://meet.example.org/standup"};
const std::vector<std::string> kDentist = {"DTSTART:20250304T090000Z", "DTEND:20250304T100000Z", "SUMMARY:Dentist"};

// The VEVENTs of a VCALENDAR text.
std::string veventsOf(const std::string& ics) {
  // Cuts from the first BEGIN:VEVENT to the last END:VCALENDAR, so a series and its overrides stay
  // together and a VTIMEZONE ahead of them is left out. Without a VEVENT, substr throws.
  const size_t begin = ics.find("BEGIN:VEVENT");
  const size_t end = ics.rfind("END:VCALENDAR");
  return ics.substr(begin, end - begin);
}

// A vdir tree: acc/work and acc/home in the account "Mine", and a read-only
// subscription feeds/holidays.
class VdirTestStore : public TestStore {
 public:
  // home_ is null until this runs, and root() and helperOptions() dereference it.
  void fresh() override {
    home_ = std::make_unique<TempDir>();
    writeFile(root() / "default", "acc/work\n");
    writeFile(root() / "acc/displayname", "Mine\n");
    writeFile(root() / "acc/work/displayname", "Work\n");
    // Mixed case and an alpha pair on purpose: calendars() expects this as #1A2B3C.
    writeFile(root() / "acc/work/color", "#1a2B3cff\n");
    writeFile(root() / "acc/work/weekly.ics", vevent("weekly", kStandup));
    writeFile(root() / "acc/home/displayname", "Home\n");
    writeFile(root() / "acc/home/dentist.ics", vevent("dentist", kDentist));
    // feeds itself gets no displayname, so calendars() expects the directory name as the source,
    // where acc shows "Mine".
    writeFile(root() / "feeds/holidays/displayname", "Holidays\n");
    writeFile(root() / "feeds/holidays/type", "subscription\n");
    writeFile(root() / "feeds/holidays/readonly", "");
  }
  Helper::Options helperOptions() override {
    Helper::Options options;
    options.home = home_->path();
    options.env["TZ"] = "UTC";
    options.env["TOLVE_CALENDAR_STORE"] = "vdir";
    return options;
  }
  std::string calendar(const std::string& name) const override { return "acc/" + name; }
  std::string defaultCalendar() const override { return "acc/work"; }
  std::string defaultName() const override { return "work"; }
  std::string readOnlyCalendar() const override { return "feeds/holidays"; }
  std::string readOnlyTitle() const override { return "Holidays"; }
  Json calendars() const override {
    return Json::parse(
        R"([{"id":"acc/home","title":"Home","color":"#59C3D9","source":"Mine","writable":true,"subscribed":false,"isDefault":false},)"
        R"({"id":"acc/work","title":"Work","color":"#1A2B3C","source":"Mine","writable":true,"subscribed":false,"isDefault":true},)"
        R"({"id":"feeds/holidays","title":"Holidays","color":"#59C3D9","source":"feeds","writable":false,"subscribed":true,"isDefault":false}])");
  }
  // Looks the event up by file name, not by the UID inside: "weekly" in "work" is
  // acc/work/weekly.ics.
  std::string stored(const std::string& name, const std::string& uid) const override {
    const fs::path file = root() / "acc" / name / (uid + ".ics");
    return fs::exists(file) ? readFile(file) : "";
  }
  std::string storedAll(const std::string& name) const override {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root() / "acc" / name)) files.push_back(entry.path());
    // Directory order is unspecified; sorting makes two snapshots of an unchanged calendar compare
    // equal. File names go into the text too, so a rename shows.
    std::sort(files.begin(), files.end());
    std::string out;
    for (const fs::path& file : files) out += file.filename().string() + "\n" + readFile(file);
    return out;
  }
  void writeOutside(const std::string& name, const std::string& uid, const std::string& ics) override {
    const fs::path file = root() / "acc" / name / (uid + ".ics");
    if (!fs::exists(file)) return writeFile(file, ics);
    std::string text = readFile(file);
    // Overrides join their series in the same file, just before its closing line. Only the VEVENTs
    // are carried over, and the existing file must contain END:VCALENDAR or insert throws.
    text.insert(text.find("END:VCALENDAR"), veventsOf(ics));
    writeFile(file, text);
  }
  Timeout noticeLatency() const override { return 1000ms; }

 private:
  fs::path root() const { return home_->path() / "data" / "calendars"; }
  std::unique_ptr<TempDir> home_;
};

// The private EDS of the test run: two local calendars of its own, whose source
// UIDs start with "tolve-test-", under an account "Mine"; the read-only calendar is
// EDS's own birthdays calendar and the default its "Personal" one (emptied first).
// A source without a colour of its own gets EDS's default, #BECEDD.
class EdsTestStore : public TestStore {
 public:
  explicit EdsTestStore(EdsClient& client) : client_(client) {}
  ~EdsTestStore() override { client_.removeSources(kPrefix); }

  void fresh() override {
    // Goes by the common prefix, not prefix_, which changes with each set-up and would miss the
    // sources of earlier ones.
    client_.removeSources(kPrefix);
    client_.clear("system-calendar");
    // EDS refuses a source UID it has seen removed while a calendar factory still
    // holds it: every set-up gets UIDs of its own.
    static int setUps = 0;
    // The second set-up in process 4711 gets "tolve-test-4711-2-", making "work" into
    // "tolve-test-4711-2-work". This must be set before the calendar() calls below.
    prefix_ = std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++setUps) + "-";
    const std::string account = prefix_ + "acc";
    // The account comes first because both calendars name it as their parent.
    client_.createAccount(account, "Mine");
    client_.createCalendar({calendar("work"), "Work", "#1a2b3c", account});
    client_.createCalendar({calendar("home"), "Home", "", account});
    client_.add(calendar("work"), veventsOf(vevent("weekly", kStandup)));
    client_.add(calendar("home"), veventsOf(vevent("dentist", kDentist)));
  }
  Helper::Options helperOptions() override {
    Helper::Options options;
    options.env["TZ"] = "UTC";
    options.env["TOLVE_CALENDAR_STORE"] = "eds";
    // Leads the helper to the same EDS that client_ changes.
    options.env["DBUS_SESSION_BUS_ADDRESS"] = client_.busAddress();
    return options;
  }
  std::string calendar(const std::string& name) const override { return prefix_ + name; }
  std::string defaultCalendar() const override { return "system-calendar"; }
  std::string defaultName() const override { return "default"; }
  std::string readOnlyCalendar() const override { return "birthdays"; }
  std::string readOnlyTitle() const override { return "Birthdays & Anniversaries"; }
  // The identifiers change with every set-up, so HOME and WORK hold their places until the patch
  // fills them in. The patch goes by position, 2 and 3, and has to follow any reordering of the
  // array.
  Json calendars() const override {
    return Json::parse(
        R"([{"id":"birthdays","title":"Birthdays & Anniversaries","color":"#FED4D3","source":"Contacts","writable":false,"subscribed":true,"isDefault":false},)"
        R"({"id":"system-calendar","title":"Personal","color":"#BECEDD","source":"On This Computer","writable":true,"subscribed":false,"isDefault":true},)"
        R"({"id":"HOME","title":"Home","color":"#BECEDD","source":"Mine","writable":true,"subscribed":false,"isDefault":false},)"
        R"({"id":"WORK","title":"Work","color":"#1A2B3C","source":"Mine","writable":true,"subscribed":false,"isDefault":false}])")
        .patch(Json::parse(R"([{"op":"replace","path":"/2/id","value":")" + calendar("home") +
                           R"("},{"op":"replace","path":"/3/id","value":")" + calendar("work") + R"("}])"));
  }
  std::string stored(const std::string& name, const std::string& uid) const override {
    const std::string text = readFile(client_.calendarFile(name == "default" ? "system-calendar" : calendar(name)));
    // The CRLF in the search keeps "weekly" from matching "weekly2". A hit returns the whole
    // calendar file, other events included.
    return text.find("UID:" + uid + "\r\n") == std::string::npos ? "" : text;
  }
  std::string storedAll(const std::string& name) const override {
    return readFile(client_.calendarFile(name == "default" ? "system-calendar" : calendar(name)));
  }
  // The VEVENTs carry their own UID, so `uid` is not needed. Unlike in stored(), "default" is not
  // mapped here: `name` must be "work" or "home".
  void writeOutside(const std::string& name, const std::string& /*uid*/, const std::string& ics) override {
    client_.add(calendar(name), veventsOf(ics));
  }
  // EDS batches its views' signals: they come 0.3 to 1.2 s after a change.
  Timeout noticeLatency() const override { return 2500ms; }

 private:
  static constexpr const char* kPrefix = "tolve-test-";
  EdsClient& client_;
  std::string prefix_;  // of this set-up's source UIDs
};

}  // namespace

// The store comes back without contents; the caller runs fresh(). An EDS store keeps a reference
// to the shared client, which must outlive it because the destructor still uses it.
std::unique_ptr<TestStore> makeStore(StoreKind kind) {
  if (kind == StoreKind::vdir) return std::make_unique<VdirTestStore>();
  EdsClient* client = EdsClient::shared();
  if (!client) return nullptr;
  return std::make_unique<EdsTestStore>(*client);
}

}  // namespace e2e
