#pragma once

// A second client of the test run's private Evolution Data Server, as another
// desktop program would be: it sets up calendar sources and changes events behind
// the helper's back. scripts/test.sh starts that EDS (scripts/eds-session.sh) and
// names its bus and directory in TOLVE_TEST_EDS_BUS and TOLVE_TEST_EDS_DIR.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _ECalClient ECalClient;

namespace e2e {

class EdsClient {
 public:
  // The process's client of the private EDS; null when the test script started none.
  static EdsClient* shared();

  ~EdsClient();

  // The bus address for the helper's environment.
  std::string busAddress() const;
  // Where the EDS services keep their data.
  std::filesystem::path dir() const;
  // The file the local backend keeps a calendar's events in.
  std::filesystem::path calendarFile(const std::string& calendar) const;

  struct Source {
    std::string uid;
    std::string title;
    std::string color;                     // "#RRGGBB" or ""
    std::string parent = "local-stub";
    std::string backend = "local";
    std::string caldavUrl;                 // with backend "caldav"
    std::string email;                     // the calendar's owner address (CalDAV)
  };
  // Creates a calendar source and waits until the registry lists it.
  void createCalendar(const Source& source);
  // An account (a source of no kind) that calendars name as their parent.
  void createAccount(const std::string& uid, const std::string& title);
  // A mail identity (an account of the user) with this address.
  void createIdentity(const std::string& uid, const std::string& address);
  // Removes every source whose UID starts with `prefix`.
  void removeSources(const std::string& prefix);

  // Stores the VEVENTs of `ics` (VEVENT texts with CRLF lines, one series: master
  // first, then overrides) in `calendar`, as another client would.
  void add(const std::string& calendar, const std::string& ics);
  // Removes every event of `calendar`.
  void clear(const std::string& calendar);
  // A client of `calendar`, connected on this client's loop; the caller unrefs it.
  ECalClient* connect(const std::string& calendar);

 private:
  struct State;
  explicit EdsClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace e2e
